// Opening a PKCS#12 file of any content, with the empty password (a partner store)
// and with a user's password; what opens is turned into certificate records.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "keys/pkcs12/PKCS12File.h"
#include "partners/PartnerCertificateList.h"
#include "pki/CertificateInfo.h"
#include "protocol/AnswerRecords.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
std::string gPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  gPath = "/tmp/harbseal-fuzz-pkcs12-" + std::to_string(::getpid()) + ".pfx";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  const std::string bytes = fuzz::input(data, size);
  {
    std::FILE* f = std::fopen(gPath.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (const char* password : {"", "pass1234"}) {
    try {
      std::unique_ptr<PKCS12File> file = PKCS12File::openPkcs12(gPath, password);
      if (file->certificate) {
        (void)certificateRecord(CertificateInfo(file->certificate.get(), "RASP12"));
        (void)certificateListRecords(certificateList(file->caList.get()));
      }
      (void)file->keyForPin(password);
    } catch (const std::exception&) {
    }
  }
  std::remove(gPath.c_str());
  return 0;
}
