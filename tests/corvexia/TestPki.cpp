/*
 * Creates RSA keys and X.509 certificates in memory with OpenSSL and gives tests scratch folders,
 * files and shell commands to use them with. makeCert turns a CertRequest into a signed
 * certificate, and derOf and privateKeyPem give bytes that writeFile can store under a TempDir. A
 * failed check throws std::runtime_error naming the step, while run reports failure through its
 * return value.
 */
#include "tests/corvexia/TestPki.h"

#include <openssl/conf.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvexia_test {

using namespace harbseal;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

OpenSslPtr<ASN1_TIME, ASN1_TIME_free> asn1Time(const std::string& text) {
  // A UTCTime has a two-digit year that ends at 2049, so 240101000000Z (13 characters) fits it but
  // 20991231235959Z (15) needs a GeneralizedTime. Length 11 is a UTCTime without seconds.
  OpenSslPtr<ASN1_TIME, ASN1_TIME_free> time(
      ASN1_STRING_type_new(text.size() == 13 || text.size() == 11 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME));
  check(time && ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())), "time");
  return time;
}

}  // namespace

EvpPkeyPtr rsaKey(int bits) {
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  check(key != nullptr, "RSA key generation");
  return key;
}

X509Ptr makeCert(const CertRequest& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  check(cert && X509_set_version(cert.get(), 2), "certificate");

  BIGNUM* serialNumber = nullptr;
  check(BN_hex2bn(&serialNumber, request.serialHex.c_str()) > 0, "serial");
  BignumPtr serialOwner(serialNumber);
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(serialNumber, nullptr));
  check(serial && X509_set_serialNumber(cert.get(), serial.get()), "serial");

  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : request.subject)
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
          "subject");
  // The name is copied, so a self-issued certificate needs its subject complete by now.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer");
  check(X509_set1_notBefore(cert.get(), asn1Time(request.notBefore).get()) &&
            X509_set1_notAfter(cert.get(), asn1Time(request.notAfter).get()),
        "validity");
  check(X509_set_pubkey(cert.get(), key), "public key");

  OpenSslPtr<CONF, NCONF_free> conf(NCONF_new(nullptr));
  BioPtr sections(BIO_new_mem_buf(request.sections.data(), static_cast<int>(request.sections.size())));
  long errorLine = 0;
  check(conf && sections && (request.sections.empty() || NCONF_load_bio(conf.get(), sections.get(), &errorLine) > 0),
        "configuration sections");
  X509V3_CTX ctx;
  // Key identifier extensions are derived from these certificates, so the public key must already
  // be set. When self-issued, authorityKeyIdentifier can find only a subjectKeyIdentifier listed
  // before it.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  X509V3_set_nconf(&ctx, conf.get());
  for (const auto& [extName, value] : request.extensions) {
    OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_nconf(conf.get(), &ctx, extName.c_str(), value.c_str()));
    check(ext && X509_add_ext(cert.get(), ext.get(), -1), ("extension " + extName).c_str());
  }
  // Signing comes last because the signature covers the fields set above. Issuer name and signing
  // key are chosen separately: an issuer without issuerKey still signs with key.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

Bytes derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  check(n > 0, "DER");
  Bytes der(static_cast<size_t>(n));
  // i2d_X509 moves the pointer past the bytes it writes, so it gets a copy.
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before bio is freed.
  return std::string(data, static_cast<size_t>(n));
}

EvpPkeyPtr publicKeyOf(X509* cert) { return EvpPkeyPtr(X509_get_pubkey(cert)); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvexia-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern, which then holds the real path.
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  check(static_cast<bool>(out), "write file");
}

void writeFile(const std::string& path, const Bytes& content) {
  writeFile(path, std::string(content.begin(), content.end()));
}

int run(const std::string& command, const std::string& log) {
  int status = std::system((command + " >>" + log + " 2>&1").c_str());
  // system returns a wait status: exit code 3 arrives as 768 and is unpacked to 3, while death by
  // a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0x4f becomes 4, then f.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace corvexia_test
