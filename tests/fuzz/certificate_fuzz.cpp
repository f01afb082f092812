// The certificate record of any DER certificate: every member, the JSON form, the
// usage check and the digest rule.
#include <Poco/JSON/Parser.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "pki/CertificateInfo.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  fuzz::input(data, size);
  const unsigned char* p = data;
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (!raw) return 0;
  try {
    CertificateInfo info(raw, "RASP12");
    std::string json;
    info.toJson(json);
    // The record goes into answers as JSON: whatever names the certificate holds,
    // the text must parse.
    try {
      Poco::JSON::Parser().parse(json);
    } catch (const Poco::Exception&) {
      std::abort();
    }
    (void)info.checkUsage(false);
    (void)info.checkUsage(true);
    std::string digest;
    (void)info.digestForCert("data", digest);
  } catch (const std::exception&) {
  }
  X509_free(raw);
  return 0;
}
