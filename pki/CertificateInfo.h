#pragma once
// The certificate information record: the texts services show about one X.509
// certificate, its key facts and key-usage flags and the personal or company ID it
// carries. A value: the checks and key operations made with a certificate are
// functions of pki/CertificateChecks.h and pki/KeyOperations.h.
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
  // The record (and each copy of it) keeps its own reference to the certificate.
  X509Ref certificate;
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
  // Whether the certificate may issue others (basic constraints, or a v1 self-signed root).
  bool certificateAuthority = false;
  // Kept so that the "issuerCN"/"subjectCN" members appear only for names that have
  // attributes.
  int issuerAttributeCount = 0;
  int subjectAttributeCount = 0;

  CertificateInfo() = default;
  // Reads every member from the certificate (taking a reference of its own to it).
  CertificateInfo(X509* cert, std::string cardTypeLabel);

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
