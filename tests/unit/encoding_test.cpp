/*
 * Checks text and byte conversions against fixed byte strings: telling UTF-8 from CP950,
 * converting to UTF-8, hex in both directions and Base64 with line breaks. The cases concentrate
 * on where input is empty, cut short or invalid, since callers get the part converted so far
 * rather than an error. Tests share only the two constants, which spell the same five characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/Encoding.h"

using namespace harbseal;

namespace {
const std::string kCp950 = "\xBE\xCC\xC3\xD2\xA4\xA3\xA6\x73\xA6\x62";  // 憑證不存在
const std::string kUtf8 = "憑證不存在";
}  // namespace

TEST(IsUtf8, Cases) {
  struct Case {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", false},
      {"ABC", false},  // pure ASCII counts as not UTF-8
      {kUtf8, true},
      {"a\xC3\xA9z", true},
      {"\xC0\x80", true},  // overlong forms are accepted
      {"\x80", false},     // a continuation byte cannot start a sequence
      {"\xE6\x86", false},  // sequence left open
      {"\xC3\x41", false},  // bad continuation
      {kCp950, false},
  };
  // The text goes in as a C string, so its length is found from the terminating zero.
  for (const auto& c : cases) EXPECT_EQ(isUtf8(c.text.c_str()), c.utf8) << c.text;
}

TEST(ToUtf8, ConvertsCp950AndKeepsUtf8) {
  EXPECT_EQ(toUtf8(kCp950), kUtf8);
  // Five characters of three bytes each; a second conversion would change this length.
  EXPECT_EQ(toUtf8(kUtf8).size(), 15u);
  EXPECT_EQ(toUtf8(kUtf8), kUtf8);
  EXPECT_EQ(toUtf8(std::string("ABC")), "ABC");
  // Conversion stops at the first invalid or cut sequence, keeping what came before.
  EXPECT_EQ(toUtf8(std::string("\xBE\xCC\xFF\xFF")), "憑");
  EXPECT_EQ(toUtf8(std::string("\xBE\xCC\xC3")), "憑");
  std::string out = "x";
  // Empty input leaves the output as it was, even with a null pointer.
  toUtf8(nullptr, 0, out);
  EXPECT_EQ(out, "x");
}

TEST(Hex, Forms) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  EXPECT_EQ(hexLower(bytes, 4), "0aff007b");
  EXPECT_EQ(hexLower(bytes, 0), "");
  std::string upper = "pre:";
  hexUpperBytes(bytes, 4, upper);
  EXPECT_EQ(upper, "pre:0AFF007B");
  std::string fromString;
  hexUpper(std::string("\x01\xAB", 2), fromString);
  EXPECT_EQ(fromString, "01AB");
}

TEST(HexDecode, StopsAtFirstNonDigitOrCutPair) {
  struct Case {
    const char* text;
    // Built with an explicit length, because the "\0" case would otherwise become an empty string.
    std::string bytes;
  } cases[] = {
      {"0aFF", std::string("\x0A\xFF", 2)},
      {"0aF", std::string("\x0A", 1)},
      {"x0aF", ""},
      {"0a zz", std::string("\x0A", 1)},
      {"", ""},
      {"00", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    std::string out;
    hexDecode(c.text, out);
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(Base64, LineLengthsAndPadding) {
  auto encode = [](size_t n) {
    std::string bytes(n, '\x5A');
    std::string out;
    base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), n, out);
    return out;
  };
  // Even empty input yields one line break.
  EXPECT_EQ(encode(0), "\r\n");
  EXPECT_EQ(encode(3), "Wlpa\r\n");
  EXPECT_EQ(encode(1), "Wg==\r\n");
  // 57 bytes fill one line: 57 / 3 * 4 = 76 characters, plus CR LF makes 78.
  std::string e57 = encode(57);
  EXPECT_EQ(e57.size(), 78u);
  EXPECT_EQ(e57.substr(76), "\r\n");
  std::string e58 = encode(58);
  EXPECT_EQ(e58.substr(76), "\r\nWg==\r\n");
  std::string e114 = encode(114);  // exactly two full lines
  EXPECT_EQ(e114.size(), 76u + 2 + 76 + 2);
}

TEST(Base64, DecodeRoundTripsAndSkipsNoise) {
  for (size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 200u}) {
    std::string bytes;
    // Multiplying by 37 and wrapping at 256 gives 200 different byte values.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    std::string encoded;
    base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), n, encoded);
    std::string decoded;
    base64Decode(encoded.data(), encoded.size(), decoded);
    EXPECT_EQ(decoded, bytes) << n;
  }
  std::string out;
  // White space is skipped and decoding ends at "=": "SGVs" gives "Hel", "bG8" gives "lo".
  const char noisy[] = " SGVs\r\nbG8 =ignored";
  base64Decode(noisy, sizeof noisy - 1, out);
  EXPECT_EQ(out, "Hello");
  out.clear();
  base64Decode("QUJDR", 5, out);  // a final single character gives nothing
  EXPECT_EQ(out, "ABC");
}
