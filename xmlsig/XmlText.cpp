/*
 * Converts text between UTF-8 byte strings and UTF-16 code units by decoding one code point at a
 * time and re-encoding it. Malformed input never stops a conversion: it is replaced and the loop
 * goes on, so neither direction reports an error.
 */
#include "xmlsig/XmlText.h"

#include <xercesc/util/XMLString.hpp>

#include "util/Encoding.h"

namespace harbseal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF; U+1F600 leaves 0xF600 after the subtraction and becomes the
// pair D83D DE00.
void appendUtf16(XmlString& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<XMLCh>(0xD800 + (c >> 10)));
    out.push_back(static_cast<XMLCh>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<XMLCh>(c));
  }
}

}  // namespace

XmlString xmlText(const std::string& utf8) {
  XmlString out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t size = utf8.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    }
    bool valid = length > 0 && i + length <= size;
    for (size_t k = 1; valid && k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        c = (c << 6) | (bytes[i + k] & 0x3F);
      }
    }
    // Refuses overlong forms, surrogates and values past Unicode: C0 80 decodes to 0, below the
    // minimum 0x80.
    if (valid && length > 1 && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (!valid) {
      appendUtf16(out, kReplacement);
      // Skips only the lead byte, so in E2 82 41 the first two bytes are each replaced and the 'A'
      // survives.
      ++i;
      continue;
    }
    appendUtf16(out, c);
    i += length;
  }
  return out;
}

std::string utf8Text(const XMLCh* text, size_t length) {
  std::string out;
  if (!text) return out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    // The bound on i + 1 keeps a high surrogate at the end from reading past `length`.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string utf8Text(const XMLCh* text) {
  return text ? utf8Text(text, xercesc::XMLString::stringLen(text)) : std::string();
}

}  // namespace harbseal
