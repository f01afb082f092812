#pragma once
// What a log line may hold of values that come from callers.
#include <string>
#include <string_view>

namespace harbseal {

// Logged requests and answers are cut to this many bytes.
constexpr size_t kLoggedTextLimit = 1024;

// The text with every control character written as an escape ("\n", "\r", "\x1b",
// "\u0085" for the C1 controls): no value can start a log line of its own or carry a
// terminal escape sequence. Tabs stay; line ends at the very end stay, they end the
// line itself.
std::string escapeControls(std::string_view text);

// The first kLoggedTextLimit bytes of `text` (whole UTF-8 characters) and its full
// length, or `text` itself when it is no longer.
std::string cutLoggedText(const std::string& text);

}  // namespace harbseal
