// The certificate record of any DER certificate: every member, its answer form, the
// usage check and the digest rule.
#include <Poco/JSON/Parser.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "pki/CertificateChecks.h"
#include "pki/CertificateInfo.h"
#include "pki/KeyOperations.h"
#include "protocol/AnswerJson.h"
#include "protocol/AnswerRecords.h"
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
    // The record goes into answers: whatever names the certificate holds, the
    // answer text must parse.
    Poco::JSON::Object answer;
    answer.set("certInfo", certificateRecord(info));
    answer.set("certList", certificateListRecords({info}));
    try {
      Poco::JSON::Parser().parse(serializeAnswerObject(answer));
    } catch (const Poco::Exception&) {
      std::abort();
    }
    try {
      checkUsage(info, false);
    } catch (const std::exception&) {
    }
    try {
      checkUsage(info, true);
    } catch (const std::exception&) {
    }
    std::string digest;
    (void)digestForCertificate(raw, "data", digest);
  } catch (const std::exception&) {
  }
  X509_free(raw);
  return 0;
}
