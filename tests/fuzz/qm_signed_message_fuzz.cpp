// Reading QM signed messages. The first input byte picks the layer: even gives the
// rest as the whole text; odd gives it as the decoded body, which is put under the
// header and into base64 first, so that the fuzzer works on the fields directly.
#include <cstdlib>
#include <optional>
#include <string>

#include "message/QmMessages.h"
#include "tests/fuzz/FuzzSupport.h"
#include "util/Encoding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  if (size < 1) return 0;
  const bool bodyOnly = data[0] % 2 == 1;
  const std::string input = fuzz::input(data + 1, size - 1);
  std::string text;
  if (bodyOnly) {
    text = "MIME-Version: 1.4\r\nContent-Type: application/x-qmscef\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    base64Encode(reinterpret_cast<const unsigned char*>(input.data()), input.size(), text);
  } else {
    text = input;
  }
  std::optional<MessageRecord> record = readSignedMessage(text);
  // A record never holds more bytes than the body it was read from.
  if (record && bodyOnly && record->data.size() + record->signature.size() > input.size()) std::abort();
  return 0;
}
