/*
 * Appends strings and key-value pairs to a JSON text, leaving braces and commas to the caller.
 */
#include "pki/JsonText.h"

#include <cstdio>

namespace harbseal {

void appendJsonString(std::string& out, const std::string& value) {
  out.push_back('"');
  for (char ch : value) {
    // As a signed char, a UTF-8 byte above 0x7F would be negative and pass for a control character
    // below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void appendJsonMember(std::string& out, const std::string& key, const std::string& value) {
  appendJsonString(out, key);
  out.push_back(':');
  appendJsonString(out, value);
}

}  // namespace harbseal
