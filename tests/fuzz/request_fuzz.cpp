// The request text as a page sends it: parsed into the request record, then every
// one-field check the handlers run.
#include <exception>

#include "protocol/Request.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harbseal::Request request;
  try {
    request.parseRequest(harbseal::fuzz::input(data, size));
  } catch (const std::exception&) {
    return 0;  // not a JSON object: the channel sends no answer
  }
  (void)request.typeCheck();
  (void)request.pinCheck();
  (void)request.newPinCheck();
  (void)request.dataCheck();
  (void)request.referenceCheck();
  (void)request.cipherCheck();
  (void)request.signatureCheck();
  (void)request.certificateDataCheck();
  (void)request.algorithmCheck();
  return 0;
}
