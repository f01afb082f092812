/*
 * Builds the status page's security policy from the page's own text. pageSecurityPolicy has
 * inlineBlockHashes scan the page once for scripts and once for styles; a block found there is cut
 * out, its line ends are normalised, and its SHA-256 becomes a source in the policy. The browser
 * computes the hashes again from what it receives, so the page must be sent with the same text
 * that was hashed.
 */
#include "app/PageSecurity.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace harbseal {
namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The HTML parser turns CR LF and lone CR into LF before a script's text is hashed.
std::string normalisedLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, which would otherwise give two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string sha256Source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 32-byte digest: 4 * (34 / 3) is 44 characters, and one more byte holds the NUL
  // that EVP_EncodeBlock appends.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n)) + "'";
}

}  // namespace

std::string inlineBlockHashes(const std::string& page, const std::string& element) {
  // Lets tags be found in either letter case. It is as long as the page, so offsets found in it
  // also fit the original text, which is what gets hashed.
  const std::string lower = lowerCase(page);
  const std::string open = "<" + element;
  const std::string close = "</" + element;
  std::vector<std::string> sources;
  std::set<std::string> seen;
  size_t at = 0;
  while ((at = lower.find(open, at)) != std::string::npos) {
    size_t after = at + open.size();
    // "<scripts" or "<styles" are other elements.
    if (after >= lower.size() || !(lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after])))) {
      at = after;
      continue;
    }
    size_t tagEnd = lower.find('>', after);
    if (tagEnd == std::string::npos) break;
    size_t end = lower.find(close, tagEnd + 1);
    if (end == std::string::npos) break;
    std::string source = sha256Source(normalisedLineEnds(page.substr(tagEnd + 1, end - tagEnd - 1)));
    // Identical blocks share one hash, which is listed once, at the place of the first.
    if (seen.insert(source).second) sources.push_back(source);
    at = end + close.size();
  }
  std::string joined;
  for (const std::string& source : sources) joined += (joined.empty() ? "" : " ") + source;
  return joined;
}

std::string pageSecurityPolicy(const std::string& page, unsigned short port) {
  std::string scripts = inlineBlockHashes(page, "script");
  std::string styles = inlineBlockHashes(page, "style");
  std::string agent = std::to_string(port);
  return "default-src 'none'; script-src " + (scripts.empty() ? "'none'" : scripts) +
         "; style-src " + (styles.empty() ? "'none'" : styles) +
         "; img-src data:; connect-src wss://localhost:" + agent + " wss://127.0.0.1:" + agent +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace harbseal
