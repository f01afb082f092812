#pragma once
// Conversions between the program's byte strings and the texts pages exchange:
// cp950 to UTF-8, hexadecimal and Base64 with line ends.
#include <cstddef>
#include <string>

namespace harbseal {

bool isUtf8(const char* text);
void toUtf8(const char* text, size_t length, std::string& out);
std::string toUtf8(const std::string& text);
// Appends the UTF-8 form of the code point `code`.
void appendUtf8(std::string& out, char32_t code);

std::string hexLower(const unsigned char* bytes, size_t length);
void hexUpper(const std::string& bytes, std::string& out);
void hexUpperBytes(const unsigned char* bytes, size_t length, std::string& out);
void hexDecode(const char* text, std::string& out);

void base64Encode(const unsigned char* bytes, size_t length, std::string& out);
void base64Decode(const char* text, size_t length, std::string& out);

}  // namespace harbseal
