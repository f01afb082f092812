#include "util/JsonText.h"

#include <cstdio>

namespace harbseal {
namespace {

// Length of the well-formed UTF-8 sequence at `text[0]` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
size_t utf8SequenceLength(const unsigned char* text, size_t available) {
  const unsigned char lead = text[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return length;
}

// Appends the well-formed UTF-8 sequence that starts at `value[at]`, or `replacement`
// for the one byte there when none starts there; returns the bytes read.
size_t appendSequenceOr(std::string& out, const std::string& value, size_t at, const char* replacement) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const size_t length = utf8SequenceLength(bytes + at, value.size() - at);
  if (length == 0) {
    out += replacement;
    return 1;
  }
  out.append(value, at, length);
  return length;
}

}  // namespace

std::string wellFormedUtf8(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    if (static_cast<unsigned char>(value[i]) < 0x80) {
      out.push_back(value[i++]);
    } else {
      i += appendSequenceOr(out, value, i, "\xEF\xBF\xBD");
    }
  }
  return out;
}

void appendJsonString(std::string& out, const std::string& value, bool escapeSlash) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const size_t size = value.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      // JSON text is UTF-8: a byte that starts no well-formed sequence (a Latin-1
      // folder name, a broken certificate string) becomes U+FFFD, so the text
      // always parses.
      i += appendSequenceOr(out, value, i, "\\ufffd");
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/':
        if (escapeSlash) out += "\\/"; else out.push_back('/');
        break;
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
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void appendJsonMember(std::string& out, const std::string& key, const std::string& value) {
  appendJsonString(out, key);
  out.push_back(':');
  appendJsonString(out, value);
}

}  // namespace harbseal
