/*
 * Converts byte strings to and from hexadecimal and Base64, and text to UTF-8. Functions with an
 * `out` parameter append to it and keep what it already holds, so callers can build one text from
 * several calls. The decoders report no error: hexDecode stops at the first bad digit, while
 * base64Decode skips characters outside its alphabet. toUtf8 relies on isUtf8 to decide whether
 * cp950 conversion is needed.
 */
#include "util/Encoding.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace harbseal {
namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Closes the converter on every way out of toUtf8. Copying is deleted because two copies would
// close the same descriptor twice.
struct IconvHandle {
  iconv_t cd;
  IconvHandle() : cd(iconv_open("UTF-8", "CP950")) {}
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
};

}  // namespace

// Checks lead and continuation bytes only. The 1 bits after a lead byte's top bit give the bytes
// still due: 0xE4 is 11100100, so pending becomes 2.
bool isUtf8(const char* text) {
  if (!text || !*text) return false;
  bool sawHigh = false;
  int pending = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    if (pending > 0) {
      if (c < 0x80 || c > 0xBF) return false;
      --pending;
      continue;
    }
    if (c < 0x80) continue;
    sawHigh = true;
    if ((c & 0xC0) == 0x80) return false;
    // Count the 1 bits right after the top bit.
    for (unsigned char mask = 0x40; mask && (c & mask); mask >>= 1) ++pending;
  }
  // Pure ASCII also gives false, as does text cut inside a sequence.
  return pending == 0 && sawHigh;
}

void toUtf8(const char* text, size_t length, std::string& out) {
  // `text` must end in a null byte: the test and this append run to the terminator and do not use
  // `length`.
  if (isUtf8(text)) {
    out += text;
    return;
  }
  if (!text || length == 0) return;
  IconvHandle conv;
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) return;
  // A two-byte cp950 character can take three bytes in UTF-8, hence 3/2: 10 bytes get a buffer of
  // 47.
  std::vector<char> buffer(length * 3 / 2 + 32);
  char* in = const_cast<char*>(text);
  size_t inLeft = length;
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  // Stops at the first invalid or cut sequence; what came before is kept.
  iconv(conv.cd, &in, &inLeft, &outPtr, &outLeft);
  out.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
}

std::string toUtf8(const std::string& text) {
  std::string out;
  toUtf8(text.c_str(), text.size(), out);
  return out;
}

std::string hexLower(const unsigned char* bytes, size_t length) {
  std::string out;
  out.reserve(length * 2);
  char pair[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out.append(pair, 2);
  }
  return out;
}

void hexUpperBytes(const unsigned char* bytes, size_t length, std::string& out) {
  out.reserve(out.size() + length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHexUpper[bytes[i] >> 4]);
    out.push_back(kHexUpper[bytes[i] & 0x0F]);
  }
}

void hexUpper(const std::string& bytes, std::string& out) {
  hexUpperBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
}

// Bytes decoded before a bad or missing digit stay in `out`: "4A5" appends only 0x4A.
void hexDecode(const char* text, std::string& out) {
  if (!text) return;
  for (const char* p = text; p[0]; p += 2) {
    int high = hexValue(p[0]);
    if (high < 0) return;
    int low = hexValue(p[1]);  // p[1] is the terminator at worst
    if (low < 0) return;
    out.push_back(static_cast<char>(high * 16 + low));
  }
}

void base64Encode(const unsigned char* bytes, size_t length, std::string& out) {
  size_t column = 0;
  auto put = [&](char c) {
    // Breaking before the 77th character, not after the 76th, keeps a full last line from getting
    // two line ends: 57 bytes give 76 characters and one CRLF. Empty input gives just the CRLF.
    if (column == 76) {
      out += "\r\n";
      column = 0;
    }
    out.push_back(c);
    ++column;
  };
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    put(kBase64[(v >> 18) & 63]);
    put(kBase64[(v >> 12) & 63]);
    put(kBase64[(v >> 6) & 63]);
    put(kBase64[v & 63]);
  }
  size_t rest = length - i;
  if (rest > 0) {
    // The missing low bytes count as zero: the single byte 0x4D becomes 0x4D0000, whose first two
    // groups are 19 and 16, written "TQ==".
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    put(kBase64[(v >> 18) & 63]);
    put(kBase64[(v >> 12) & 63]);
    put(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    put('=');
  }
  out += "\r\n";
}

void base64Decode(const char* text, size_t length, std::string& out) {
  if (!text) return;
  unsigned group = 0;
  int count = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '=') break;
    int v = base64Value(c);
    // Line ends are passed over here, so wrapped text decodes without preparation.
    if (v < 0) continue;
    group = (group << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xFF));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits, of which the low 4 are padding: "TQ" gives 1232, and
  // 1232 >> 4 is 0x4D. Three hold 18 bits and drop 2. A single one holds too few bits for a byte
  // and is dropped.
  if (count == 2) {
    out.push_back(static_cast<char>((group >> 4) & 0xFF));
  } else if (count == 3) {
    out.push_back(static_cast<char>((group >> 10) & 0xFF));
    out.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
}

// The code is taken as given, so a surrogate pair must be joined before the call. U+4E2D splits
// into 4, 0x38 and 0x2D and is written E4 B8 AD.
void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace harbseal
