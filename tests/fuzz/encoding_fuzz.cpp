// Hexadecimal and Base64 decoding of request members, and the cp950 to UTF-8
// conversion of texts from certificates and messages. Decoded bytes are encoded
// again and must decode to the same bytes.
#include <cstdlib>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "util/Encoding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  const std::string text = fuzz::input(data, size);

  std::string bytes;
  hexDecode(text.c_str(), bytes);
  std::string hex;
  hexUpper(bytes, hex);
  std::string again;
  hexDecode(hex.c_str(), again);
  if (again != bytes) std::abort();

  std::string decoded;
  base64Decode(text.data(), text.size(), decoded);
  std::string encoded;
  base64Encode(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size(), encoded);
  std::string roundTrip;
  base64Decode(encoded.data(), encoded.size(), roundTrip);
  if (roundTrip != decoded) std::abort();

  std::string utf8;
  toUtf8(text.data(), text.size(), utf8);
  (void)isUtf8(text.c_str());
  (void)toUtf8(text);
  return 0;
}
