#pragma once
// Test-time keys, certificates and temporary folders for the token library's tests.
// Nothing here is ever written into the source tree.
#include "corvexia/CorvexiaBasic.h"
#include "util/OpenSslPtr.h"

#include <string>
#include <utility>
#include <vector>

namespace corvexia_test {

// Every signing mechanism of the library with the digest it signs over.
struct Mechanism {
  uint32_t id;
  const char* digest;  // null for CKM_RSA_PKCS
};

inline const Mechanism kMechanisms[] = {
    {CORVEXIA_MECH_RSA_PKCS, nullptr},      {CORVEXIA_MECH_MD5_RSA_PKCS, "MD5"},
    {CORVEXIA_MECH_SHA1_RSA_PKCS, "SHA1"},  {CORVEXIA_MECH_SHA256_RSA_PKCS, "SHA256"},
    {CORVEXIA_MECH_SHA384_RSA_PKCS, "SHA384"}, {CORVEXIA_MECH_SHA512_RSA_PKCS, "SHA512"},
    {CORVEXIA_MECH_SHA224_RSA_PKCS, "SHA224"},
};

using Bytes = std::vector<unsigned char>;

harbseal::EvpPkeyPtr rsaKey(int bits = 2048);

struct CertRequest {
  // Name entries in certificate order, e.g. {"C", "TW"}, {"CN", "Alice"}.
  std::vector<std::pair<std::string, std::string>> subject;
  std::string serialHex = "01";
  // Extensions in OpenSSL configuration syntax, e.g. {"keyUsage", "critical,digitalSignature"}.
  std::vector<std::pair<std::string, std::string>> extensions;
  // Further configuration sections the extension values refer to ("[name]" blocks).
  std::string sections;
  // Validity as ASN.1 time text: 13 characters make a UTCTime, others a GeneralizedTime.
  std::string notBefore = "240101000000Z";
  std::string notAfter = "20991231235959Z";
};

// Signs with `issuerKey` (SHA-256); a null issuer makes the certificate self-issued.
harbseal::X509Ptr makeCert(const CertRequest& request, EVP_PKEY* key, X509* issuer = nullptr,
                           EVP_PKEY* issuerKey = nullptr);

Bytes derOf(X509* cert);
std::string privateKeyPem(EVP_PKEY* key);
harbseal::EvpPkeyPtr publicKeyOf(X509* cert);

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
void writeFile(const std::string& path, const Bytes& content);

// Runs a shell command with its output appended to `log`; returns its exit status.
int run(const std::string& command, const std::string& log);

std::string hex(const Bytes& bytes);

}  // namespace corvexia_test
