/*
 * Prepares caller-supplied text for log lines, either by replacing control bytes with printable
 * escapes or by shortening it at a UTF-8 character boundary. The two functions are independent and
 * keep no state.
 */
#include "util/LogText.h"

#include <cstdio>

namespace harbseal {

std::string escapeControls(std::string_view text) {
  // For "a\nb\n\n" this leaves end at 3: the inner line end gets escaped, the last two are
  // appended unchanged.
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  std::string out;
  out.reserve(text.size() + 8);
  char escape[8];
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: C1 controls, CSI (U+009B) among them.
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      // Skips the second byte of the pair, already covered by the escape.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.append(text.substr(end));
  return out;
}

std::string cutLoggedText(const std::string& text) {
  if (text.size() <= kLoggedTextLimit) return text;
  // text[end] is in range because the text is longer than the limit.
  size_t end = kLoggedTextLimit;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace harbseal
