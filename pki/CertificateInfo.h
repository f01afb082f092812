#pragma once
// The certificate information record: the texts services show about one X.509
// certificate, its key facts and key-usage flags, the personal or company ID it
// carries, and the checks and raw key operations made with it.
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/OpenSslPtr.h"

namespace harbseal {

// Key-usage bits in X.509 order.
enum KeyUsageBit {
  kDigitalSignature = 0,
  kNonRepudiation,
  kKeyEncipherment,
  kDataEncipherment,
  kKeyAgreement,
  kKeyCertSign,
  kCrlSign,
  kEncipherOnly,
  kDecipherOnly,
};

// Labels the builders of records give as card type.
inline constexpr const char* kCardTypeUserFile = "RASP12";
inline constexpr const char* kCardTypePkcs12 = "PKCS12";
inline constexpr const char* kCardTypeUnknown = "UNKNOWN";

struct CertificateInfo {
  // The record keeps its own reference to the certificate, so it never outlives it.
  X509Ptr certificate;
  std::string thumbprint;
  int version = 0;
  std::string issuerName;
  std::string subjectName;
  std::map<std::string, std::string> subjectAttributes;
  std::map<std::string, std::string> issuerAttributes;
  std::string issuerCN;
  std::string subjectCN;
  std::string serialNumberHex;
  std::string serialNumber;
  std::string signatureAlgorithmName;
  int signatureAlgorithmId = 0;
  std::string keyAlgorithm;
  int keySize = -1;
  std::string curveName;
  std::string notBeforeText;
  std::string notAfterText;
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  std::string cardType;
  std::string citizenID;
  std::string companyID;
  std::vector<std::string> alternativeNames;
  std::vector<std::string> ocspAddresses;
  std::vector<std::string> crlDistributionPoints;
  std::string subjectRevDN;
  std::string issuerRevDN;
  std::array<bool, 9> keyUsage{};
  // Not members of the JSON form; kept so that the "issuerCN"/"subjectCN" lines
  // appear only for names that have attributes.
  int issuerAttributeCount = 0;
  int subjectAttributeCount = 0;

  CertificateInfo() = default;
  CertificateInfo(X509* cert, std::string cardTypeLabel);

  // Fills every member from the certificate (takes a reference of its own).
  void fill(X509* cert);

  // Appends the record's JSON form.
  void toJson(std::string& out) const;

  // Verifies `cert` (the record's own when null) against `trusted` and nothing else.
  // Throws "EM0016" after the error line when the chain does not verify.
  void verifyChain(STACK_OF(X509) * trusted, X509* cert = nullptr) const;

  // Key-usage and validity check for signing (false) or encryption (true), now.
  // Throws the failing check's code after its error line.
  void checkUsage(bool forEncryption) const;
  // The same check at a given instant (seconds since 1970 UTC); both bounds inclusive.
  void checkUsageAt(bool forEncryption, int64_t now) const;

  // The certificate digest rule: digest name for an OpenSSL NID or PKCS#11 mechanism.
  static std::string digestName(int number);
  // Appends the digest of `data`; returns its length, 0 on failure.
  static size_t digestWith(const std::string& data, const std::string& name, std::string& out);
  size_t digestForCert(const std::string& data, std::string& out) const;

  // Signs `data` with the digest the rule gives for this certificate; returns the
  // signature length, 0 (nothing appended) on failure.
  size_t signRaw(const std::string& data, EVP_PKEY* key, std::string& out) const;
  // True only when the signature verifies with `cert` (the record's own when null).
  bool verifyRaw(const std::string& data, const std::string& signature, X509* cert = nullptr) const;
  // RSA PKCS#1 v1.5 decryption; appends the plaintext and returns its length, throws
  // "EM0076" on failure.
  size_t decryptKeyBlock(const std::string& block, EVP_PKEY* key, std::string& out) const;

  bool hasUsage(KeyUsageBit bit) const { return keyUsage[bit]; }
};

// Converts a validity bound to its text and its instant; false when the time value
// is too short to hold a date. Exposed for tests.
bool parseValidityTime(const ASN1_TIME* time, std::string& text, int64_t& instant);

}  // namespace harbseal

namespace harbseal {

// The certificate's serial number as BN_bn2hex writes it (upper case, "0" for zero).
std::string serialNumberHex(const X509* cert);

}  // namespace harbseal

namespace harbseal {

// The certificate in PEM form, marker lines and line feeds included.
std::string certificatePem(X509* cert);

}  // namespace harbseal
