// Reading signed messages in the three forms (PEM body, detached PEM body, S/MIME)
// and opening S/MIME envelopes with a fixed key: the first input byte picks the
// form, the rest is the message text.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <exception>
#include <string>

#include "message/CmsMessages.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

EVP_PKEY* gKey = nullptr;
X509* gCert = nullptr;

// A throwaway RSA key and self-signed certificate, made once per process.
void makeIdentity() {
  gKey = EVP_RSA_gen(1024);
  gCert = X509_new();
  X509_set_version(gCert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(gCert), 1);
  X509_gmtime_adj(X509_getm_notBefore(gCert), 0);
  X509_gmtime_adj(X509_getm_notAfter(gCert), 3600);
  X509_set_pubkey(gCert, gKey);
  X509_NAME* name = X509_get_subject_name(gCert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz"), -1, -1, 0);
  X509_set_issuer_name(gCert, name);
  X509_sign(gCert, gKey, EVP_sha256());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  makeIdentity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  if (size < 1) return 0;
  const int form = data[0] % 4;
  const std::string text = fuzz::input(data + 1, size - 1);
  try {
    if (form == 3) {
      (void)decryptSmime(text, gKey, gCert);
    } else {
      (void)verifyCms(text, "detached content\r\n", form == 1, form == 2);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
