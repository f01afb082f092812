// Certificate field functions, certificate encodings and PKCS#7 certificate lists.
#include "tests/corvexia/TestPki.h"
#include "corvexia/CorvexiaBasic.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace corvexia_test;
using harbseal::EvpPkeyPtr;
using harbseal::X509Ptr;

namespace {

// Checks the certificate getters against certificates built once for the suite: a self-signed CA,
// a user certificate it issued with many extensions, and a bare one without any. A test typically
// passes a buffer with its capacity in the length variable, then compares the return code, the
// length written back and the bytes. Expected values repeat what SetUpTestSuite puts into the
// requests, so the two must be changed together. Whether a length counts the NUL, and whether the
// NUL has to fit, differs between functions, and the tests pin this down for each group. The
// PKCS#7 test wraps the same certificates in messages of its own.
const char* const kLongEmail =
    "a-very-long-mailbox-name-that-keeps-going-and-going-until-it-needs-long-form-lengths."
    "in-der@example.tw";  // over 127 bytes

// subjectDirectoryAttributes as the citizen certificates carry them, plus values of
// types the library does not return.
const char* const kDirectorySections = R"(
[sda]
a1 = SEQUENCE:subjectType
a2 = SEQUENCE:holderRank
a3 = SEQUENCE:tailOfId
a4 = SEQUENCE:orgId
a5 = SEQUENCE:entity
a6 = SEQUENCE:group
a7 = SEQUENCE:certType
a8 = SEQUENCE:uid
a9 = SEQUENCE:twoValues
a10 = SEQUENCE:wideInteger
a11 = SEQUENCE:negativeInteger
a12 = SEQUENCE:signByteInteger
[subjectType]
type = OID:2.16.886.1.100.2.1
values = SET:subjectTypeValues
[subjectTypeValues]
v = OID:2.16.886.1.100.3.1.1
[holderRank]
type = OID:2.16.886.1.100.2.2
values = SET:holderRankValues
[holderRankValues]
v = INTEGER:0x1234
[tailOfId]
type = OID:2.16.886.1.100.2.51
values = SET:tailOfIdValues
[tailOfIdValues]
v = PRINTABLESTRING:6789
[orgId]
type = OID:2.16.886.1.100.2.101
values = SET:orgIdValues
[orgIdValues]
v = FORMAT:UTF8,UTF8String:統一編號12345678
[entity]
type = OID:2.16.886.1.100.2.102
values = SET:entityValues
[entityValues]
v = FORMAT:HEX,OCTETSTRING:00FF10
[group]
type = OID:2.16.886.1.100.2.200
values = SET:groupValues
[groupValues]
v = BOOLEAN:TRUE
[certType]
type = OID:2.16.886.1.100.2.201
values = SET:certTypeValues
[certTypeValues]
v = IA5STRING:not-supported
[uid]
type = OID:2.16.886.1.100.2.202
values = SET:uidValues
[uidValues]
v = INTEGER:200
[twoValues]
type = OID:2.16.886.1.100.2.203
values = SET:twoValuesValues
[twoValuesValues]
v1 = UTF8String:first
v2 = UTF8String:second
[wideInteger]
type = OID:2.16.886.1.100.2.205
values = SET:wideIntegerValues
[wideIntegerValues]
v = INTEGER:0x0102030405
[negativeInteger]
type = OID:2.16.886.1.100.2.206
values = SET:negativeIntegerValues
[negativeIntegerValues]
v = INTEGER:-300
[signByteInteger]
type = OID:2.16.886.1.100.2.207
values = SET:signByteIntegerValues
[signByteIntegerValues]
v = INTEGER:0x80000000
[dpNoFullName]
CRLissuer = dirName:crlIssuerName
[crlIssuerName]
CN = CRL issuer
)";

// The keys and certificates are static and shared, so tests must leave them unchanged.
// Certificates needed by one test alone come from certWith or makeCert and are owned there.
class CertificateFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With local time set to UTC, a conversion through local time cannot shift the expected hours.
    // tzset makes the C library read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    caKey_ = rsaKey(2048).release();
    // One key serves the user certificate, the bare one and those from certWith, which saves
    // generating a key for each.
    userKey_ = rsaKey(2048).release();

    CertRequest ca;
    ca.subject = {{"C", "TW"}, {"O", "Harbseal Test CA"}, {"CN", "Test Root"}};
    // The subject key identifier is needed by the user certificate: its "keyid:always" copies the
    // identifier from the issuer, so the CA has to be built first and with this extension.
    ca.extensions = {{"basicConstraints", "critical,CA:TRUE"},
                     {"keyUsage", "critical,keyCertSign,cRLSign"},
                     {"subjectKeyIdentifier", "hash"}};
    ca_ = makeCert(ca, caKey_).release();

    CertRequest user;
    // The comma, the plus sign and the non-ASCII name are characters that common name printers
    // escape. The name test expects them unchanged.
    user.subject = {{"C", "TW"}, {"O", "Harbseal, Ltd."}, {"OU", "R+D"}, {"CN", "王小明"}};
    // 0x80 has its top bit set, so DER puts a zero byte in front to keep the number positive.
    user.serialHex = "80";
    // This UTCTime has no seconds, and the end date below is a GeneralizedTime with a fraction.
    // RFC 5280 allows neither form, yet the getters must read both.
    user.notBefore = "0406151030Z";
    user.notAfter = "20300615103000.123Z";
    // The extension list refers to these sections by name: sda builds the directory attributes and
    // dpNoFullName the third distribution point. Each attribute is a SEQUENCE of a type OID and a
    // SET of values.
    user.sections = kDirectorySections;
    user.extensions = {
        {"keyUsage", "critical,digitalSignature,nonRepudiation"},
        {"subjectKeyIdentifier", "hash"},
        {"authorityKeyIdentifier", "keyid:always"},
        {"subjectAltName", "email:alice@example.tw,DNS:alice.example.tw"},
        {"crlDistributionPoints", "URI:http://crl.example.tw/a.crl,URI:http://crl.example.tw/b.crl,dpNoFullName"},
        {"authorityInfoAccess", "OCSP;URI:http://ocsp.example.tw,caIssuers;URI:http://ca.example.tw/ca.crt"},
        {"certificatePolicies", "2.16.886.101.0.3.1,1.2.3.4"},
        {"2.5.29.9", "ASN1:SEQUENCE:sda"}};
    user_ = makeCert(user, userKey_, ca_, caKey_).release();

    CertRequest bare;
    bare.subject = {{"CN", "bare"}};
    // Two-digit years from 50 up belong to the 1900s and those below to the 2000s, so these dates
    // sit on both sides of the change. The certificate ends before it starts, which does not
    // matter to the tests that use it.
    bare.notBefore = "491231235959Z";
    bare.notAfter = "500101000000Z";
    // Signed with userKey_ and without an issuer. It therefore carries the same public key as
    // user_ but is not the signer of user_.
    bare_ = makeCert(bare, userKey_).release();
  }

  static void TearDownTestSuite() {
    X509_free(ca_);
    X509_free(user_);
    X509_free(bare_);
    EVP_PKEY_free(caKey_);
    EVP_PKEY_free(userKey_);
  }

  // Makes a certificate signed with its own key that has just the given extensions, so a test can
  // vary one field without touching the shared certificates. The caller owns the result.
  static X509Ptr certWith(const std::vector<std::pair<std::string, std::string>>& extensions) {
    CertRequest request;
    request.subject = {{"CN", "extension holder"}};
    request.extensions = extensions;
    return makeCert(request, userKey_);
  }

  // Raw pointers filled through release() in SetUpTestSuite and freed by hand in
  // TearDownTestSuite.
  static inline EVP_PKEY* caKey_ = nullptr;
  static inline EVP_PKEY* userKey_ = nullptr;
  static inline X509* ca_ = nullptr;
  static inline X509* user_ = nullptr;
  static inline X509* bare_ = nullptr;
};

// Builds the string from the length alone, so it also works on a buffer that has no NUL.
std::string text(const char* buf, uint32_t len) { return std::string(buf, len); }

TEST_F(CertificateFields, SerialNumberKeepsItsSignByte) {
  unsigned char buf[16];
  uint32_t len = sizeof buf;
  ASSERT_EQ(GetCertSerialNumber(user_, buf, &len), 0u);
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x00, 0x80}));

  // The capacity must hold the leading zero too.
  len = 1;
  EXPECT_EQ(GetCertSerialNumber(user_, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 2u);

  len = sizeof buf;
  ASSERT_EQ(GetCertSerialNumber(ca_, buf, &len), 0u);
  // The CA request sets no serial number, so the expected 1 is the default of CertRequest. Its top
  // bit is clear and no zero byte is added.
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x01}));
}

TEST_F(CertificateFields, DistinguishedNamesAreUnescapedAndCountTheirNul) {
  struct Case {
    X509* cert;
    bool subject;
    // 0 prints the parts in the order of the certificate, and 1 prints the last part first.
    int reverse;
    std::string expected;
  };
  const Case cases[] = {
      {user_, true, 1, "CN=王小明,OU=R+D,O=Harbseal, Ltd.,C=TW"},
      {user_, true, 0, "C=TW,O=Harbseal, Ltd.,OU=R+D,CN=王小明"},
      {user_, false, 1, "CN=Test Root,O=Harbseal Test CA,C=TW"},
      {user_, false, 0, "C=TW,O=Harbseal Test CA,CN=Test Root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto get = c.subject ? GetSubjectDN : GetIssuerDN;
    uint32_t len = 0;
    // The size query returns the too-small code, not 0, and the length includes the NUL. "CN=Test
    // Root,O=Harbseal Test CA,C=TW" is 36 bytes and reports 37. Lengths count bytes, so each of
    // the Chinese characters adds three.
    ASSERT_EQ(get(c.cert, c.reverse, nullptr, &len), CORVEXIA_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, c.expected.size() + 1);

    // Filled with 'x' so that a NUL at the end can only have been written by the call.
    std::vector<char> buf(c.expected.size() + 1, 'x');
    len = static_cast<uint32_t>(c.expected.size());  // no room for the NUL
    EXPECT_EQ(get(c.cert, c.reverse, buf.data(), &len), CORVEXIA_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, c.expected.size() + 1);

    len = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(get(c.cert, c.reverse, buf.data(), &len), 0u);
    EXPECT_EQ(len, c.expected.size() + 1);
    EXPECT_STREQ(buf.data(), c.expected.c_str());
  }
}

TEST_F(CertificateFields, LongNamesAreCutAtTheFirst1024PrintedBytes) {
  CertRequest request;
  std::string printed;
  // Each part "OU=Unit N" with 50 letters is 59 bytes for one-digit numbers and 60 for the others.
  // With 19 commas that makes 590 + 600 + 19 = 1209 bytes, safely over the limit.
  for (int i = 0; i < 20; ++i) {
    const std::string unit = "Unit " + std::to_string(i) + std::string(50, 'u');
    request.subject.push_back({"OU", unit});
    printed += (i ? ",OU=" : "OU=") + unit;
  }
  ASSERT_GT(printed.size(), 1024u);
  X509Ptr cert = makeCert(request, userKey_);
  std::vector<char> buf(2048);
  uint32_t len = static_cast<uint32_t>(buf.size());
  // A cut name is still a success, so the return code does not tell the caller that anything is
  // lost. The length of 1025 is the 1024 bytes kept plus the NUL.
  ASSERT_EQ(GetSubjectDN(cert.get(), 0, buf.data(), &len), 0u);
  EXPECT_EQ(len, 1025u);
  EXPECT_EQ(std::string(buf.data()), printed.substr(0, 1024));
}

TEST_F(CertificateFields, ValidityTimesAreReadAsWritten) {
  struct Case {
    X509* cert;
    bool notAfter;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {user_, false, 2004, 6, 15, 10, 30, 0},     // UTCTime without seconds
      {user_, true, 2030, 6, 15, 10, 30, 0},      // GeneralizedTime with a fraction
      {bare_, false, 2049, 12, 31, 23, 59, 59},   // UTCTime 49 -> 2049
      {bare_, true, 1950, 1, 1, 0, 0, 0},         // UTCTime 50 -> 1950
      {ca_, true, 2099, 12, 31, 23, 59, 59},      // GeneralizedTime
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    struct tm when;
    // Filled with a pattern so that a field the getter leaves unwritten shows up as a wrong value.
    std::memset(&when, 0x55, sizeof when);
    ASSERT_EQ((c.notAfter ? GetNotAfter : GetNotBefore)(c.cert, &when), 0u);
    // struct tm counts years from 1900 and months from 0, so June 2004 is tm_year 104 and tm_mon
    // 5.
    EXPECT_EQ(when.tm_year, c.year - 1900);
    EXPECT_EQ(when.tm_mon, c.month - 1);
    EXPECT_EQ(when.tm_mday, c.day);
    EXPECT_EQ(when.tm_hour, c.hour);
    EXPECT_EQ(when.tm_min, c.minute);
    EXPECT_EQ(when.tm_sec, c.second);
  }
}

TEST_F(CertificateFields, ExtensionDerAndCriticalFlag) {
  unsigned char buf[256];
  uint32_t len = sizeof buf;
  // Starts at a value that is neither true nor false, which shows that the flag is written.
  int critical = -1;
  ASSERT_EQ(GetExtensionDER(user_, "2.5.29.15", &critical, buf, &len), 0u);
  EXPECT_EQ(critical, 1);
  // The bytes are the whole DER value: tag 03, length 2, six unused bits, then C0 for
  // digitalSignature (0x80) and nonRepudiation (0x40).
  EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x03, 0x02, 0x06, 0xC0}));

  len = sizeof buf;
  ASSERT_EQ(GetExtensionDER(user_, "2.5.29.14", &critical, buf, &len), 0u);
  EXPECT_EQ(critical, 0);
  EXPECT_EQ(len, 22u);  // OCTET STRING of a 20-byte SHA-1 hash

  len = 3;
  EXPECT_EQ(GetExtensionDER(user_, "2.5.29.15", &critical, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);

  len = sizeof buf;
  EXPECT_EQ(GetExtensionDER(bare_, "2.5.29.15", &critical, buf, &len), CORVEXIA_FIELD_ABSENT);
  // Text that is not an OID gets a code of its own, distinct from that of an extension the
  // certificate lacks.
  EXPECT_EQ(GetExtensionDER(user_, "not an oid", &critical, buf, &len), CORVEXIA_OID_NOT_PARSABLE);
}

TEST_F(CertificateFields, SubjectAltNameGivesTheFirstNamesContent) {
  X509Ptr longName = certWith({{"subjectAltName", std::string("email:") + kLongEmail}});
  // With the DNS name in front, the expected result is the host name. Position decides, not the
  // type of the name.
  X509Ptr dnsFirst = certWith({{"subjectAltName", "DNS:host.example.tw,email:x@example.tw"}});
  struct Case {
    X509* cert;
    std::string expected;
  };
  const Case cases[] = {
      {user_, "alice@example.tw"},  // the second name is not part of the result
      {longName.get(), kLongEmail}, // long-form DER lengths
      {dnsFirst.get(), "host.example.tw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    unsigned char buf[256];
    uint32_t len = 0;
    ASSERT_EQ(GetSubjectAltName(c.cert, nullptr, &len), CORVEXIA_BUFFER_TOO_SMALL);
    // The length is that of the content alone. Unlike the distinguished names, no NUL is counted.
    EXPECT_EQ(len, c.expected.size());
    len = sizeof buf;
    ASSERT_EQ(GetSubjectAltName(c.cert, buf, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), c.expected);
  }
  uint32_t len = 10;
  unsigned char buf[10];
  EXPECT_EQ(GetSubjectAltName(bare_, buf, &len), CORVEXIA_FIELD_ABSENT);
}

TEST_F(CertificateFields, CrlDistributionPointsByIndex) {
  struct Case {
    X509* cert;
    uint32_t index;
    uint32_t code;
    std::string expected;
  };
  // Index 2 exists but has no URL to return, index 3 is past the end, and bare_ has no such
  // extension. The three failures have separate codes, so a caller looping over indexes can tell
  // the end of the list from a point it cannot read.
  const Case cases[] = {
      {user_, 0, 0, "http://crl.example.tw/a.crl"},
      {user_, 1, 0, "http://crl.example.tw/b.crl"},
      {user_, 2, CORVEXIA_CERT_DECODE_FAILED, ""},  // a point with only a CRL issuer
      {user_, 3, CORVEXIA_FIELD_INDEX_RANGE, ""},
      {bare_, 0, CORVEXIA_FIELD_ABSENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    char buf[128];
    uint32_t len = sizeof buf;
    ASSERT_EQ(GetCRLDistributionPoint(c.cert, c.index, buf, &len), c.code);
    if (c.code == 0) {
      EXPECT_EQ(text(buf, len), c.expected);
      // When there is room a NUL follows the text, but the length does not count it.
      EXPECT_EQ(buf[len], '\0');
    }
  }
  // A text that fits exactly is copied without its NUL.
  char exact[27];
  uint32_t len = sizeof exact;
  ASSERT_EQ(GetCRLDistributionPoint(user_, 0, exact, &len), 0u);
  // The URL is 27 characters long and fills the array, so it has to be read by length and not as a
  // C string.
  EXPECT_EQ(text(exact, len), "http://crl.example.tw/a.crl");
}

TEST_F(CertificateFields, KeyIdentifiersAndKeyUsage) {
  unsigned char caSki[64];
  uint32_t caSkiLen = sizeof caSki;
  ASSERT_EQ(GetSubjectKeyIdentifier(ca_, caSki, &caSkiLen), 0u);
  // Just the 20 hash bytes are returned, while GetExtensionDER gives 22 for this kind of extension
  // because it keeps the tag and length.
  EXPECT_EQ(caSkiLen, 20u);

  unsigned char aki[64];
  uint32_t akiLen = sizeof aki;
  ASSERT_EQ(GetCertAuthorityKeyIdentifier(user_, aki, &akiLen), 0u);
  // The issuer's identifier in the user certificate has to equal the CA's own, as this is how the
  // two are linked.
  EXPECT_EQ(Bytes(aki, aki + akiLen), Bytes(caSki, caSki + caSkiLen));

  unsigned char usage[4];
  uint32_t usageLen = sizeof usage;
  ASSERT_EQ(GetKeyUsage(user_, usage, &usageLen), 0u);
  // Only the usage byte is returned. The count of unused bits that precedes it in the BIT STRING
  // 03 02 06 C0 is left out.
  EXPECT_EQ(Bytes(usage, usage + usageLen), Bytes{0xC0});

  for (auto get : {GetSubjectKeyIdentifier, GetCertAuthorityKeyIdentifier, GetKeyUsage}) {
    // Declared inside the loop because each call may overwrite the length.
    uint32_t len = sizeof usage;
    EXPECT_EQ(get(bare_, usage, &len), CORVEXIA_FIELD_ABSENT);
  }
}

TEST_F(CertificateFields, KeyUsageClassification) {
  struct Case {
    const char* usage;
    uint32_t signature;
    uint32_t encipherment;
  };
  // These functions test single bits, unlike the whole-byte match of GetCertByKU. digitalSignature
  // decides the first answer, nonRepudiation alone is not enough, and either encipherment bit
  // decides the second. The last case answers yes to both even though its usage spans two bytes.
  const Case cases[] = {
      {"digitalSignature", 1, 0},
      {"digitalSignature,nonRepudiation", 1, 0},
      {"nonRepudiation", 0, 0},
      {"keyEncipherment", 0, 1},
      {"dataEncipherment", 0, 1},
      {"keyEncipherment,dataEncipherment", 0, 1},
      {"keyAgreement", 0, 0},
      {"digitalSignature,keyEncipherment,decipherOnly", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    X509Ptr cert = certWith({{"keyUsage", c.usage}});
    EXPECT_EQ(IsKeyUsageSignature(cert.get()), c.signature);
    EXPECT_EQ(IsKeyUsageEncipherment(cert.get()), c.encipherment);
  }
  // A certificate without the extension is reported as fit for neither use, although X.509 itself
  // sets no limit in that case.
  EXPECT_EQ(IsKeyUsageSignature(bare_), 0u);
  EXPECT_EQ(IsKeyUsageEncipherment(bare_), 0u);
}

TEST_F(CertificateFields, AuthorityInformationAccess) {
  char buf[64];
  uint32_t len = sizeof buf;
  // The request lists the OCSP entry first, so finding the CA address shows that entries are
  // chosen by access method and not by position.
  ASSERT_EQ(GetCAIssuers(user_, buf, &len), 0u);
  EXPECT_STREQ(buf, "http://ca.example.tw/ca.crt");
  EXPECT_EQ(len, strlen("http://ca.example.tw/ca.crt"));

  len = sizeof buf;
  ASSERT_EQ(GetOCSP(user_, buf, &len), 0u);
  EXPECT_STREQ(buf, "http://ocsp.example.tw");

  len = 5;
  // The length reported after a refusal leaves out the NUL, as it does after success.
  EXPECT_EQ(GetOCSP(user_, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, strlen("http://ocsp.example.tw"));

  len = sizeof buf;
  // This OID is well formed but matches no entry, so the code is the one for an absent field. The
  // next call fails earlier, on reading the OID itself.
  EXPECT_EQ(GetAuthorityInfoAccess(user_, "1.3.6.1.5.5.7.48.99", buf, &len), CORVEXIA_FIELD_ABSENT);
  EXPECT_EQ(GetAuthorityInfoAccess(user_, "not-an-oid", buf, &len), CORVEXIA_OID_NOT_PARSABLE);
  EXPECT_EQ(GetCAIssuers(bare_, buf, &len), CORVEXIA_FIELD_ABSENT);
}

TEST_F(CertificateFields, FirstCertificatePolicy) {
  const std::string policy = "2.16.886.101.0.3.1";
  char buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(GetCertPolicyOID(user_, buf, &len), 0u);
  EXPECT_EQ(len, policy.size());
  EXPECT_STREQ(buf, policy.c_str());

  // The text is copied only when its NUL fits as well.
  len = static_cast<uint32_t>(policy.size());
  // At 18 bytes the text would fit but its NUL would not. The reported length is again 18, so a
  // caller must allow one more than it is told.
  EXPECT_EQ(GetCertPolicyOID(user_, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, policy.size());

  // The bytes 30 00 are an empty SEQUENCE. The extension is present but lists no policy, which
  // gets another code than a missing extension.
  X509Ptr empty = certWith({{"certificatePolicies", "DER:3000"}});
  len = sizeof buf;
  EXPECT_EQ(GetCertPolicyOID(empty.get(), buf, &len), CORVEXIA_NO_POLICY);
  EXPECT_EQ(GetCertPolicyOID(bare_, buf, &len), CORVEXIA_FIELD_ABSENT);
}

TEST_F(CertificateFields, SubjectDirectoryAttributesByType) {
  using Getter = uint32_t (*)(X509*, unsigned char*, uint32_t*);
  struct Case {
    const char* name;
    Getter get;
    uint32_t code;
    Bytes expected;
  };
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  // Strings and octets come back as they are, an OID as dotted text, and an INTEGER as four bytes
  // with the lowest first. So 0x1234 gives 34 12 00 00, and 200, stored as 00 C8, gives C8 00 00
  // 00. A value of another type is reported differently from an attribute that is not there.
  const Case cases[] = {
      {"subject type (OID)", GetSubjectTypeOID, 0, bytes("2.16.886.1.100.3.1.1")},
      {"holder rank (INTEGER)", GetSubjectHolderRank, 0, Bytes{0x34, 0x12, 0x00, 0x00}},
      {"tail of ID (PrintableString)", GetTailOfCitizenID, 0, bytes("6789")},
      {"organisation ID (UTF8String)", GetUniformOrganizationID, 0, bytes("統一編號12345678")},
      {"entity (OCTET STRING)", GetEntityOID, 0, Bytes{0x00, 0xFF, 0x10}},
      {"group (BOOLEAN)", GetGroupID, CORVEXIA_VALUE_TYPE_UNSUPPORTED, {}},
      {"cert type (IA5String)", GetCertTypeID, CORVEXIA_VALUE_TYPE_UNSUPPORTED, {}},
      {"UID (INTEGER 200)", GetUID, 0, Bytes{0xC8, 0x00, 0x00, 0x00}},
      {"card ID (absent)", GetCardID, CORVEXIA_FIELD_ABSENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buf[64];
    // The pattern shows that the getter writes the zero bytes which pad a short integer.
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t len = sizeof buf;
    ASSERT_EQ(c.get(user_, buf, &len), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Bytes(buf, buf + len), c.expected);
    }
  }

  unsigned char buf[64];
  uint32_t len = sizeof buf;
  // The attribute has two values and just the first is returned. In DER order "first" precedes
  // "second" because its length byte is smaller.
  ASSERT_EQ(GetSubjectDirectoryAttribute(user_, "2.16.886.1.100.2.203", buf, &len), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "first");

  // An integer needs room for four bytes and for all its content bytes.
  len = 3;
  // 0x1234 has only two content bytes, but the result is always four bytes wide, so a capacity of
  // 3 is refused.
  EXPECT_EQ(GetSubjectHolderRank(user_, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  len = 4;
  // The value has the five content bytes 01 02 03 04 05. Capacity 4 would hold the result but not
  // the content, so it is refused with 5 as the size needed.
  EXPECT_EQ(GetSubjectDirectoryAttribute(user_, "2.16.886.1.100.2.205", buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 5u);
  len = 5;
  ASSERT_EQ(GetSubjectDirectoryAttribute(user_, "2.16.886.1.100.2.205", buf, &len), 0u);
  // Although room for five bytes was demanded, four are returned: the lowest ones in reverse
  // order, 05 04 03 02. The top byte 01 is dropped without an error.
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x05, 0x04, 0x03, 0x02}));

  // The content bytes are the DER ones: two's complement, sign byte included.
  len = 4;
  ASSERT_EQ(GetSubjectDirectoryAttribute(user_, "2.16.886.1.100.2.206", buf, &len), 0u);  // -300: FE D4
  EXPECT_EQ(len, 4u);
  // The sign is not extended. The upper bytes are filled with zeros, so -300 reads back as 0xFED4,
  // which is 65236.
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xD4, 0xFE, 0x00, 0x00}));
  len = 4;  // 0x80000000 is written 00 80 00 00 00
  EXPECT_EQ(GetSubjectDirectoryAttribute(user_, "2.16.886.1.100.2.207", buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 5u);
  len = 5;
  ASSERT_EQ(GetSubjectDirectoryAttribute(user_, "2.16.886.1.100.2.207", buf, &len), 0u);
  EXPECT_EQ(len, 4u);
  // The leading zero byte counts towards the room needed but is the one cut from the result, so
  // the value survives whole.
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x00, 0x00, 0x00, 0x80}));

  len = 2;
  EXPECT_EQ(GetTailOfCitizenID(user_, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);

  // A null buffer returns 0 and leaves the length alone.
  len = 77;
  EXPECT_EQ(GetTailOfCitizenID(user_, nullptr, &len), 0u);
  EXPECT_EQ(len, 77u);

  EXPECT_EQ(GetTailOfCitizenID(bare_, buf, &len), CORVEXIA_FIELD_ABSENT);
}

TEST_F(CertificateFields, SignatureVerificationAgainstIssuer) {
  EXPECT_EQ(VerifyCert(user_, ca_), 0u);
  EXPECT_EQ(VerifyCert(ca_, ca_), 0u);
  // bare_ holds the user's key and not the CA's, so the signature cannot match. The result is the
  // code for a bad signature, apart from the one for null arguments.
  EXPECT_EQ(VerifyCert(user_, bare_), CORVEXIA_CERT_SIGNATURE_INVALID);
  EXPECT_EQ(VerifyCert(nullptr, ca_), CORVEXIA_ARGUMENT_NULL);
}

TEST_F(CertificateFields, PublicKeyAndSignatureAlgorithm) {
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetCertPublicKey(user_, &key), 0u);
  // The caller owns the key it receives. Only the public half is there, which is all that
  // EVP_PKEY_eq compares.
  EvpPkeyPtr owned(key);
  EXPECT_EQ(EVP_PKEY_eq(key, userKey_), 1);

  const std::string sha256WithRsa = "1.2.840.113549.1.1.11";
  char buf[64];
  // The OID text has 21 characters. A capacity of 21 is refused for want of the NUL while 21 is
  // still reported, and 22 succeeds.
  uint32_t len = static_cast<uint32_t>(sha256WithRsa.size());
  EXPECT_EQ(GetCertSignatureAlgorithm(user_, buf, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, sha256WithRsa.size());
  len = static_cast<uint32_t>(sha256WithRsa.size() + 1);
  ASSERT_EQ(GetCertSignatureAlgorithm(user_, buf, &len), 0u);
  EXPECT_STREQ(buf, sha256WithRsa.c_str());
}

TEST_F(CertificateFields, DerRoundTrip) {
  Bytes der = derOf(user_);
  uint32_t len = 0;
  ASSERT_EQ(Cert2DER(user_, nullptr, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, der.size());
  Bytes out(der.size());
  len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(Cert2DER(user_, out.data(), &len), 0u);
  EXPECT_EQ(out, der);

  X509* decoded = nullptr;
  ASSERT_EQ(DER2Cert(out.data(), len, &decoded), 0u);
  EXPECT_EQ(X509_cmp(decoded, user_), 0);
  // FreeCert is under test here, so decoded is deliberately not put in an X509Ptr, which would
  // free it a second time.
  EXPECT_EQ(FreeCert(decoded), 0u);

  decoded = reinterpret_cast<X509*>(&len);  // must be cleared on failure
  // Ten bytes cut the certificate off near its start, so decoding has to fail.
  ASSERT_EQ(DER2Cert(out.data(), 10, &decoded), CORVEXIA_CERT_DECODE_FAILED);
  EXPECT_EQ(decoded, nullptr);

  EXPECT_EQ(Cert2DER(nullptr, out.data(), &len), CORVEXIA_ARGUMENT_NULL);
  // Unlike X509_free, which ignores null, FreeCert reports it as an error.
  EXPECT_EQ(FreeCert(nullptr), CORVEXIA_ARGUMENT_NULL);
}

// Encodes a PKCS#7 structure without any signers. certs is used for signed data alone; for plain
// data it is ignored.
Bytes pkcs7Der(int type, const std::vector<X509*>& certs) {
  harbseal::Pkcs7Ptr p7(PKCS7_new());
  EXPECT_TRUE(PKCS7_set_type(p7.get(), type));
  if (type == NID_pkcs7_signed) {
    EXPECT_TRUE(PKCS7_content_new(p7.get(), NID_pkcs7_data));
    // The structure takes its own reference to each certificate, so the fixture's pointers stay
    // valid after p7 is freed.
    for (X509* cert : certs) EXPECT_TRUE(PKCS7_add_certificate(p7.get(), cert));
  }
  int n = i2d_PKCS7(p7.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  // i2d_PKCS7 moves the pointer it is given past the bytes written, so it gets a copy. The first
  // call, with null, only measures.
  unsigned char* p = der.data();
  i2d_PKCS7(p7.get(), &p);
  return der;
}

TEST_F(CertificateFields, CertificatesOfASignedDataStructure) {
  Bytes chain = pkcs7Der(NID_pkcs7_signed, {user_, ca_});
  X509* certs[2] = {nullptr, nullptr};
  uint32_t count = 1;
  // Room for one certificate is not enough for two. The call writes the number needed to count and
  // leaves the array untouched, so there is nothing to free after a refusal.
  EXPECT_EQ(P7B2Cert(chain.data(), static_cast<uint32_t>(chain.size()), certs, &count), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(certs[0], nullptr);

  count = 2;
  ASSERT_EQ(P7B2Cert(chain.data(), static_cast<uint32_t>(chain.size()), certs, &count), 0u);
  ASSERT_EQ(count, 2u);
  // Every certificate returned belongs to the caller. They come back in the order in which they
  // were added.
  X509Ptr first(certs[0]), second(certs[1]);
  EXPECT_EQ(derOf(first.get()), derOf(user_));
  EXPECT_EQ(derOf(second.get()), derOf(ca_));

  count = 2;
  // A null array gives 0 even here, while a null buffer in Cert2DER returns the too-small code.
  EXPECT_EQ(P7B2Cert(chain.data(), static_cast<uint32_t>(chain.size()), nullptr, &count), 0u);

  Bytes empty = pkcs7Der(NID_pkcs7_signed, {});
  // Signed data without certificates is a valid structure, so it has its own code, apart from
  // input that is no signed data at all.
  EXPECT_EQ(P7B2Cert(empty.data(), static_cast<uint32_t>(empty.size()), certs, &count), CORVEXIA_NO_CERTIFICATES);
  Bytes data = pkcs7Der(NID_pkcs7_data, {});
  EXPECT_EQ(P7B2Cert(data.data(), static_cast<uint32_t>(data.size()), certs, &count), CORVEXIA_NOT_SIGNED_DATA);
  // A lone certificate is well-formed DER but no PKCS#7 structure. It gets the same code as PKCS#7
  // content of another type.
  Bytes cert = derOf(user_);
  EXPECT_EQ(P7B2Cert(cert.data(), static_cast<uint32_t>(cert.size()), certs, &count), CORVEXIA_NOT_SIGNED_DATA);
}

}  // namespace
