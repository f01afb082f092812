#pragma once
#include <string>

namespace harbseal {

// The Content-Security-Policy sent with the status page. The page may load nothing
// from anywhere; its own inline <script> and <style> blocks run, each allowed by the
// SHA-256 hash of its text as the browser computes it (after the HTML parser's line
// end normalisation); it may open secure WebSockets to this agent on `port` only;
// no other page may frame it.
std::string pageSecurityPolicy(const std::string& page, unsigned short port);

// The hash sources ('sha256-...') of the inline blocks of one element name
// ("script" or "style") in `page`, separated by blanks; empty when there are none.
std::string inlineBlockHashes(const std::string& page, const std::string& element);

}  // namespace harbseal
