/*
 * Builds certificates from small specifications, reads them into CertificateInfo records and
 * compares names, dates, usage, extensions, answer JSON, chain results and raw RSA operations with
 * literal values. Most tests fill a CertSpec and pass it to infoFor, which puts one RSA key,
 * shared by the whole run, into every certificate it makes. Expected failures go through
 * thrownCode, which returns the error code and leaves the error lines in gThrownLines, so a test
 * has to read those lines before its next thrownCode call. The RawKeyOperations tests exchange
 * files with the openssl command line, which therefore has to be installed, so that signing,
 * verifying and decrypting are measured against a second implementation.
 */
#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdlib>

#include "pki/CertificateChecks.h"
#include "pki/CertificateInfo.h"
#include "pki/KeyOperations.h"
#include "protocol/AnswerJson.h"
#include "protocol/AnswerRecords.h"
#include "util/JsonText.h"
#include "tests/unit/TestPki.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
using testpki::CertSpec;

namespace {

struct Keys {
  EvpPkeyPtr rsa = testpki::makeRsaKey();
};
const Keys& keys() {
  static Keys k;
  return k;
}

// No issuer is passed, so the certificate is self-signed. The local X509Ptr is gone on return, yet
// callers go on using info.certificate, so the record has to hold the certificate by itself.
CertificateInfo infoFor(const CertSpec& profile, const std::string& cardType = "") {
  X509Ptr cert = testpki::makeCert(profile, keys().rsa.get());
  return CertificateInfo(cert.get(), cardType);
}

// Malformed text makes parse throw, and a root that is not an object makes extract throw. Tests
// that ask whether a text is valid JSON therefore wrap this call in ASSERT_NO_THROW.
Poco::JSON::Object::Ptr parseJson(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The error lines of the failure thrownCode caught last; none when the body succeeded.
std::vector<std::string> gThrownLines;

// An empty result means that the body returned normally, which lets case tables write "" for
// success. Only ErrorCode is caught; another exception leaves this function and fails the running
// test.
std::string thrownCode(const std::function<void()>& body) {
  // Cleared before the body runs, so that lines of an earlier failure cannot pass for lines of
  // this one.
  gThrownLines.clear();
  try {
    body();
  } catch (const ErrorCode& error) {
    gThrownLines = error.lines();
    return error.code();
  }
  return "";
}

// The result is the raw status of std::system, not the exit code of the command, so callers
// compare it with 0 and nothing else. The output is discarded, so a failing command leaves no
// message in the test log.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(CertificateInfo, NamesKeepStoredOrderAndReverse) {
  CertSpec profile;
  profile.subject = {{"C", "TW"}, {"O", "Harbour"}, {"OU", "A"}, {"OU", "B"}, {"CN", "王小明"}};
  CertificateInfo info = infoFor(profile);
  EXPECT_EQ(info.subjectName, "C=TW, O=Harbour, OU=A, OU=B, CN=王小明");
  EXPECT_EQ(info.subjectRevDN, "CN=王小明, OU=B, OU=A, O=Harbour, C=TW");
  // Values of a repeated attribute share one map key and are joined in stored order without a
  // separator: OU=A and OU=B give "AB".
  EXPECT_EQ(info.subjectAttributes.at("OU"), "AB");
  EXPECT_EQ(info.subjectCN, "王小明");
  // Self-signed: the issuer is the same name.
  EXPECT_EQ(info.issuerRevDN, info.subjectRevDN);
  EXPECT_EQ(info.issuerCN, "王小明");
  EXPECT_EQ(info.version, 3);
  EXPECT_EQ(info.thumbprint.size(), 40u);
  EXPECT_EQ(info.signatureAlgorithmName, "sha256WithRSAEncryption");
  EXPECT_EQ(info.signatureAlgorithmId, NID_sha256WithRSAEncryption);
  EXPECT_EQ(info.keyAlgorithm, "RSA");
  EXPECT_EQ(info.keySize, 2048);
}

// The two-digit years 00 and 49 read as 20xx, 70 and 99 as 19xx; four-digit years carry their own
// century. The first and fifth rows lie one second apart, 2524607999 and 2524608000, and show that
// both encodings lead onto the same time line.
TEST(CertificateInfo, ValidityTextsUsePivotSeventy) {
  struct Case {
    const char* asn1;
    const char* text;
    int64_t instant;
  } cases[] = {
      {"491231235959Z", "2049-12-31 23:59:59 GMT", 2524607999},
      {"700101000000Z", "1970-01-01 00:00:00 GMT", 0},
      {"991231235959Z", "1999-12-31 23:59:59 GMT", 946684799},
      {"000229120000Z", "2000-02-29 12:00:00 GMT", 951825600},
      {"20500101000000Z", "2050-01-01 00:00:00 GMT", 2524608000},
      {"19691231235959Z", "1969-12-31 23:59:59 GMT", -1},
  };
  for (const Case& c : cases) {
    ASN1_TIME* time = ASN1_TIME_new();
    // The setter derives the ASN.1 type from the form of the text: two-digit years become UTCTime,
    // four-digit years GeneralizedTime.
    ASSERT_EQ(ASN1_TIME_set_string(time, c.asn1), 1) << c.asn1;
    std::string text;
    // The start value occurs in no row, so the 1970 row, which expects 0, proves that the instant
    // was really written. The 1969 row expects -1 together with a true result, so a negative
    // instant is a valid time and not an error mark.
    int64_t instant = 12345;
    EXPECT_TRUE(parseValidityTime(time, text, instant)) << c.asn1;
    EXPECT_EQ(text, c.text) << c.asn1;
    EXPECT_EQ(instant, c.instant) << c.asn1;
    ASN1_TIME_free(time);
  }
  // Times too short or not made of digits give no text rather than a read past the
  // end of the value.
  struct Bad {
    int type;
    const char* data;
  } bad[] = {{V_ASN1_UTCTIME, "4912"},           {V_ASN1_UTCTIME, "49123123595"},
             {V_ASN1_GENERALIZEDTIME, "205001010000"}, {V_ASN1_UTCTIME, "49AB31235959Z"},
             {V_ASN1_UTCTIME, ""},               {V_ASN1_OCTET_STRING, "491231235959Z"}};
  for (const Bad& b : bad) {
    // The value is assembled from a raw type and raw bytes because ASN1_TIME_set_string would
    // refuse these texts. The length -1 lets OpenSSL measure the string, so "" becomes a value of
    // length zero. In the last row the digits are fine and only the type is wrong.
    ASN1_STRING* time = ASN1_STRING_type_new(b.type);
    ASN1_STRING_set(time, b.data, -1);
    std::string text;
    int64_t instant = 7;
    EXPECT_FALSE(parseValidityTime(time, text, instant)) << b.data;
    EXPECT_EQ(text, "") << b.data;
    ASN1_STRING_free(time);
  }

  // A certificate carries both bounds into the record.
  CertSpec profile;
  profile.notBefore = "700101000000Z";
  profile.notAfter = "20500101000000Z";
  CertificateInfo info = infoFor(profile);
  EXPECT_EQ(info.notBeforeText, "1970-01-01 00:00:00 GMT");
  EXPECT_EQ(info.notAfterText, "2050-01-01 00:00:00 GMT");
  EXPECT_EQ(info.notAfter, 2524608000);
}

// Both bounds belong to the validity period: a time equal to notBefore or notAfter passes, and one
// second outside fails. Signing and encryption report the same three faults under different codes
// and texts, selected by the encryption flag.
TEST(CertificateInfo, UsageAndValidityChecks) {
  CertSpec profile;
  profile.notBefore = "20300101000000Z";
  profile.notAfter = "20310101000000Z";
  struct Case {
    const char* keyUsage;
    bool encryption;
    int64_t offsetFromBounds;  // applied to notBefore when negative or zero, else notAfter
    bool atAfter;
    const char* code;
    const char* line;
  } cases[] = {
      {"", false, 0, true, "EM0019", "不合法的keyUsage"},
      {"", true, 0, true, "EM0085", "加密憑證的keyUsage不合法"},
      {"dataEncipherment", false, 0, true, "EM0019", "不合法的keyUsage"},
      {"digitalSignature", true, 0, true, "EM0085", "加密憑證的keyUsage不合法"},
      {"digitalSignature", false, 0, true, "", nullptr},
      {"digitalSignature", false, 1, true, "EM0011", "憑證已過期"},
      {"digitalSignature", false, 0, false, "", nullptr},
      {"digitalSignature", false, -1, false, "EM0012", "憑證尚未合法"},
      {"digitalSignature, dataEncipherment", true, 0, true, "", nullptr},
      {"digitalSignature, dataEncipherment", true, 1, true, "EM0087", "加密憑證已過期"},
      {"dataEncipherment", true, -1, false, "EM0086", "加密憑證尚未合法"},
  };
  for (const Case& c : cases) {
    profile.keyUsage = c.keyUsage;
    CertificateInfo info = infoFor(profile);
    // atAfter alone picks the bound, since rows with offset 0 occur on both sides. With offset 1
    // and atAfter set, now is one second past 2031-01-01 00:00:00, and the signing row expects
    // EM0011.
    int64_t now = (c.atAfter ? info.notAfter : info.notBefore) + c.offsetFromBounds;
    std::string code = thrownCode([&] { checkUsageAt(info, c.encryption, now); });
    SCOPED_TRACE(std::string(c.keyUsage) + (c.encryption ? " enc" : " sign"));
    EXPECT_EQ(code, c.code);
    // A row without a line is a success row, and then no error lines may have been left behind.
    if (c.line) {
      ASSERT_EQ(gThrownLines.size(), 1u);
      EXPECT_EQ(gThrownLines[0], c.line);
    } else {
      EXPECT_TRUE(gThrownLines.empty());
    }
  }
  // The current-time form uses the clock: a certificate valid from 2030 fails today.
  profile.keyUsage = "digitalSignature";
  EXPECT_EQ(thrownCode([&] { checkUsage(infoFor(profile), false); }), "EM0012");
}

// The answer's usageSignature is not simply the digitalSignature bit: it is "0" as soon as
// dataEncipherment is present, even beside digitalSignature, and "1" otherwise, also for a
// certificate without any key usage.
TEST(CertificateInfo, KeyUsageFlagsAndUsageSignature) {
  struct Case {
    const char* keyUsage;
    bool sign, encipher;
    const char* usageSignature;
  } cases[] = {
      {"", false, false, "1"},
      {"digitalSignature", true, false, "1"},
      {"dataEncipherment", false, true, "0"},
      {"digitalSignature, dataEncipherment", true, true, "0"},
  };
  for (const Case& c : cases) {
    CertSpec profile;
    profile.keyUsage = c.keyUsage;
    CertificateInfo info = infoFor(profile);
    EXPECT_EQ(info.hasUsage(kDigitalSignature), c.sign) << c.keyUsage;
    EXPECT_EQ(info.hasUsage(kDataEncipherment), c.encipher) << c.keyUsage;
    EXPECT_EQ(certificateRecord(info)->getValue<std::string>("usageSignature"), c.usageSignature);
  }
  CertSpec all;
  all.keyUsage = "nonRepudiation, keyCertSign, cRLSign, decipherOnly, keyAgreement";
  CertificateInfo info = infoFor(all);
  // The array follows the bit order of the X.509 KeyUsage extension, from digitalSignature at
  // index 0 to decipherOnly at index 8. That last bit lies in the second byte of the bit string,
  // so this also proves that reading does not stop after the first eight bits.
  std::array<bool, 9> expected{false, true, false, false, true, true, true, false, true};
  EXPECT_EQ(info.keyUsage, expected);
}

// No row yields both identifiers, and a certificate can carry attributes that yield neither, as
// row 1 shows.
TEST(CertificateInfo, DirectoryAttributesGiveCitizenOrCompanyId) {
  struct Case {
    int attributes;
    const char* citizen;
    const char* company;
  } cases[] = {{0, "", ""}, {1, "", ""}, {2, "ID1", ""}, {3, "", "ID2"}, {4, "", "ID2"}};
  for (const Case& c : cases) {
    CertSpec profile;
    profile.directoryAttributes = c.attributes;
    CertificateInfo info = infoFor(profile);
    EXPECT_EQ(info.citizenID, c.citizen) << c.attributes;
    EXPECT_EQ(info.companyID, c.company) << c.attributes;
    auto object = certificateRecord(info);
    // The comparison looks at the first character, which is the terminating zero for "". The
    // answer thus has to omit the member when the identifier is empty, rather than write an empty
    // string.
    EXPECT_EQ(object->has("citizenID"), *c.citizen != 0);
    EXPECT_EQ(object->has("companyID"), *c.company != 0);
  }
}

// The hex form has whole bytes without leading zero bytes, so 00FF becomes FF while 01 keeps its
// zero digit; the value zero is the single digit 0. The decimal form is the same number: 0A1B is
// 10 * 256 + 27 = 2587.
TEST(CertificateInfo, SerialNumberForms) {
  struct Case {
    const char* hex;
    const char* expectedHex;
    const char* decimal;
  } cases[] = {{"0", "0", "0"}, {"01", "01", "1"}, {"0A1B", "0A1B", "2587"},
               {"00FF", "FF", "255"}, {"123456789ABCDEF0", "123456789ABCDEF0", "1311768467463790320"}};
  for (const Case& c : cases) {
    CertSpec profile;
    profile.serialHex = c.hex;
    CertificateInfo info = infoFor(profile);
    EXPECT_EQ(info.serialNumberHex, c.expectedHex) << c.hex;
    EXPECT_EQ(info.serialNumber, c.decimal) << c.hex;
  }
}

// The expected text fixes the details of the format: members in alphabetical order, slashes
// escaped as \/, and only the first of the two OCSP addresses. The serial 1F appears both as
// decimal 31 and as hex.
TEST(CertificateInfo, AnswerRecordIsExactAndAlwaysParses) {
  CertSpec profile;
  profile.subject = {{"C", "TW"}, {"CN", "Lee"}};
  profile.serialHex = "1F";
  profile.notBefore = "200101000000Z";
  profile.notAfter = "20500101000000Z";
  profile.extensions = {{"authorityInfoAccess", "OCSP;URI:http://ocsp.example/a,OCSP;URI:http://b/"}};
  EXPECT_EQ(serializeAnswerObject(*certificateRecord(infoFor(profile, "RASP12"))),
            "{\"cardType\":\"RASP12\",\"filler\":\"OK\",\"issuerCN\":\"Lee\",\"issuerRevDN\":\"CN=Lee, C=TW\","
            "\"notAfterDate\":\"2050-01-01 00:00:00 GMT\",\"notBeforeDate\":\"2020-01-01 00:00:00 GMT\","
            "\"ocsp\":\"http:\\/\\/ocsp.example\\/a\",\"serialNumber\":\"31\",\"serialNumberHex\":\"1F\","
            "\"sigAlogName\":\"sha256WithRSAEncryption\",\"subjectCN\":\"Lee\",\"subjectRevDN\":\"CN=Lee, C=TW\","
            "\"usageSignature\":\"1\"}");

  // Quotes, commas, backslashes and control characters come back unchanged.
  profile.subject = {{"O", "Quote \"Inc\", Ltd"}, {"OU", "back\\slash\ttab"}, {"CN", "Wu \"Q\""}};
  // Without the extension and with the default empty card type, both optional members have to
  // disappear from the answer.
  profile.extensions.clear();
  auto object = parseJson(serializeAnswerObject(*certificateRecord(infoFor(profile))));
  EXPECT_FALSE(object->has("cardType"));
  EXPECT_FALSE(object->has("ocsp"));
  EXPECT_EQ(object->getValue<std::string>("subjectCN"), "Wu \"Q\"");
  EXPECT_EQ(object->getValue<std::string>("subjectRevDN"),
            "CN=Wu \"Q\", OU=back\\slash\ttab, O=Quote \"Inc\", Ltd");
}

TEST(CertificateInfo, CommonNameLinesFollowTheNames) {
  // An issuer with attributes but no CN gives an empty "issuerCN"; an empty name
  // gives no line at all.
  CertSpec noCn;
  noCn.subject = {{"O", "Only Org"}};
  auto object = certificateRecord(infoFor(noCn));
  // Presence is checked apart from the value, because an absent member and an empty one are
  // different answers here.
  ASSERT_TRUE(object->has("issuerCN"));
  EXPECT_EQ(object->getValue<std::string>("issuerCN"), "");
  EXPECT_EQ(object->getValue<std::string>("subjectCN"), "");

  CertSpec empty;
  empty.subject = {};
  object = certificateRecord(infoFor(empty));
  EXPECT_FALSE(object->has("issuerCN"));
  EXPECT_FALSE(object->has("subjectCN"));
  // Unlike the common names, the reversed name stays in the answer as an empty string.
  EXPECT_EQ(object->getValue<std::string>("subjectRevDN"), "");
}

// Every byte that cannot be part of a valid sequence is replaced singly, and reading resumes at
// the next byte. In E9 74 E9 the first byte announces a longer sequence, but the 74 ("t") does not
// continue it, so only the E9 is replaced and the "t" survives.
TEST(JsonText, StringsAreAlwaysWellFormedUtf8) {
  // These are the six ASCII characters of a JSON escape, not the character itself; a parser turns
  // them into the bytes EF BF BD.
  const std::string fffd = "\\ufffd";
  struct Case {
    std::string value;
    std::string written;  // between the quotes
  } cases[] = {
      {"plain", "plain"},
      {"王小明 é \xF0\x9F\x98\x80", "王小明 é \xF0\x9F\x98\x80"},  // 2, 3 and 4 bytes kept
      {"q\"b\\\n\x01", "q\\\"b\\\\\\n\\u0001"},
      {"caf\xE9", "caf" + fffd},                       // Latin-1 byte
      {"\xE9t\xE9", fffd + "t" + fffd},
      {"\xC0\xAF", fffd + fffd},                       // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},           // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE7\x8E", fffd + fffd},                       // cut at the end
      {"\x80x", fffd + "x"},                            // lone continuation byte
      {"\xFF\xFE", fffd + fffd},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.value);
    EXPECT_EQ(out, "\"" + c.written + "\"") << c.value;
    // The braces are supplied here because appendJsonMember writes just the member. Parsing the
    // result shows that the escapes are not only the expected text but also read back as the value
    // wellFormedUtf8 gives.
    std::string object = "{";
    appendJsonMember(object, "k", c.value);
    object += "}";
    Poco::JSON::Object::Ptr parsed;
    ASSERT_NO_THROW(parsed = parseJson(object)) << c.value;
    // Answers built from values show what the text reads as once parsed.
    EXPECT_EQ(parsed->getValue<std::string>("k"), wellFormedUtf8(c.value)) << c.value;
  }
}

TEST(CertificateInfo, AnswerRecordShowsBrokenUtf8AsReplacement) {
  // A UTF8String whose bytes are not UTF-8: the record keeps the bytes, its answer form
  // still parses and shows them as U+FFFD.
  X509Ptr cert = testpki::makeCert(CertSpec{}, keys().rsa.get());
  const std::string broken = "Caf\xE9 \xFF";
  // This pointer belongs to the certificate and must not be freed. Adding to it changes the
  // finished certificate, whose signature then no longer fits; that does not matter here, since
  // only the name is read.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // With a plain ASN.1 type OpenSSL stores the bytes as given, whereas an MBSTRING type would
  // convert or reject them. Position -1 appends the entry after CN=Test, which is why the reversed
  // name starts with O.
  ASSERT_EQ(X509_NAME_add_entry_by_txt(subject, "O", V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(broken.data()),
                                       static_cast<int>(broken.size()), -1, 0),
            1);
  CertificateInfo info(cert.get(), "RASP12");
  EXPECT_EQ(info.subjectRevDN, "O=" + broken + ", CN=Test");
  const std::string shown = "O=Caf\xEF\xBF\xBD \xEF\xBF\xBD, CN=Test";
  // The replacement already happens in certificateRecord, before any text is written, while
  // info.subjectRevDN above still holds the original bytes.
  EXPECT_EQ(certificateRecord(info)->getValue<std::string>("subjectRevDN"), shown);
  const std::string answer = serializeAnswerObject(*certificateRecord(info));
  Poco::JSON::Object::Ptr object;
  ASSERT_NO_THROW(object = parseJson(answer)) << answer;
  EXPECT_EQ(object->getValue<std::string>("subjectRevDN"), shown);
}

TEST(CertificateInfo, ExtensionListsAndKeyFacts) {
  CertSpec profile;
  profile.extensions = {
      {"subjectAltName", "email:a@example.tw,DNS:host.example,URI:http://u.example/,IP:10.1.2.3,"
                         "IP:::1"},
      {"authorityInfoAccess", "OCSP;URI:http://ocsp.one/,OCSP;URI:http://ocsp.two/"},
      {"crlDistributionPoints", "URI:http://crl.example/a.crl,URI:ldap://crl.example/b"},
  };
  CertificateInfo info = infoFor(profile);
  // Mail, DNS, URI and IPv4 names come out in extension order without their type prefix. The fifth
  // entry, the IPv6 address ::1, is left out of the list.
  EXPECT_EQ(info.alternativeNames,
            (std::vector<std::string>{"a@example.tw", "host.example", "http://u.example/",
                                      "10.1.2.3"}));
  EXPECT_EQ(info.ocspAddresses, (std::vector<std::string>{"http://ocsp.one/", "http://ocsp.two/"}));
  EXPECT_EQ(info.crlDistributionPoints,
            (std::vector<std::string>{"http://crl.example/a.crl", "ldap://crl.example/b"}));

  // The EC key size is the degree of the curve's group, which is not always the bit
  // count of the group order (secp160r1: 161, secp224k1: 225).
  struct Curve {
    const char* name;
    int degree;
  } curves[] = {{"prime256v1", 256}, {"secp384r1", 384}, {"secp521r1", 521},
                {"secp160r1", 160}, {"secp224k1", 224}, {"sect163k1", 163}};
  // Prime and binary field curves are both covered, and each curve has to be reported under the
  // same name that was used to create it.
  for (const Curve& c : curves) {
    EvpPkeyPtr ec = testpki::makeEcKey(c.name);
    X509Ptr ecCert = testpki::makeCert(CertSpec{}, ec.get());
    CertificateInfo ecInfo(ecCert.get(), "");
    EXPECT_EQ(ecInfo.keyAlgorithm, "ECC") << c.name;
    EXPECT_EQ(ecInfo.keySize, c.degree) << c.name;
    EXPECT_EQ(ecInfo.curveName, c.name);
    EXPECT_EQ(ecInfo.signatureAlgorithmName, "ecdsa-with-SHA256") << c.name;
  }

  // A default-constructed record is valid to use: its texts are empty and it holds no certificate.
  CertificateInfo empty;
  EXPECT_TRUE(empty.subjectRevDN.empty());
  EXPECT_FALSE(empty.certificate);
}

TEST(CertificateInfo, VerifyChainTrustsOnlyTheGivenList) {
  EvpPkeyPtr caKey = testpki::makeRsaKey();
  CertSpec caSpec;
  caSpec.subject = {{"CN", "Test CA"}};
  caSpec.ca = true;
  caSpec.keyUsage = "keyCertSign, cRLSign";
  X509Ptr ca = testpki::makeCert(caSpec, caKey.get());
  // This CA has the same subject name as the real one but another key. Looking up the issuer by
  // name therefore finds it, and the chain can fail only because the key does not match.
  X509Ptr otherCa = testpki::makeCert(caSpec, testpki::makeRsaKey().get());
  CertSpec userSpec;
  userSpec.serialHex = "22";
  X509Ptr user = testpki::makeCert(userSpec, keys().rsa.get(), ca.get(), caKey.get());

  CertificateInfo info(user.get(), "");
  auto trusted = testpki::stackOf({ca.get()});
  auto foreign = testpki::stackOf({otherCa.get()});
  auto empty = testpki::stackOf({});
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(verifyChain(user.get(), trusted.get()));
  // The trace line is followed by an empty line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Certificate Chain verified ok\n\n");
  // A self-signed certificate passes when it is itself on the list; the failing rows below show
  // that being self-signed is not enough.
  EXPECT_NO_THROW(verifyChain(ca.get(), trusted.get()));

  // A null cert stands for the user certificate. A null list is refused with the same code as an
  // empty one, so leaving out the list never means that everything is accepted.
  struct Case {
    STACK_OF(X509) * list;
    X509* cert;
  } failing[] = {{foreign.get(), nullptr}, {empty.get(), nullptr}, {empty.get(), ca.get()},
                 {nullptr, ca.get()}};
  for (const Case& c : failing) {
    EXPECT_EQ(thrownCode([&] { verifyChain(c.cert ? c.cert : user.get(), c.list); }), "EM0016");
    ASSERT_EQ(gThrownLines.size(), 1u);
    // Searching backwards from position 0 tests for a prefix only, so the reason that follows it
    // is not fixed by the test.
    EXPECT_EQ(gThrownLines[0].rfind("Verify Cert. Chain Fail: ", 0), 0u);
  }
}

// The lookup goes by exact number and not by range: 64, 65 and 66 give three different digests,
// and 668 gives SHA256 while 669 gives SHA1. SHA1 is also the answer for 0.
TEST(CertificateInfo, DigestRule) {
  struct Case {
    int number;
    const char* name;
  } cases[] = {{5, "MD5"},      {64, "SHA256"},  {66, "SHA512"}, {668, "SHA256"},
               {672, "SHA256"}, {794, "SHA256"}, {799, "SHA256"}, {803, "SHA256"},
               {65, "SHA1"},    {670, "SHA1"},   {669, "SHA1"},  {0, "SHA1"}};
  for (const Case& c : cases) EXPECT_EQ(digestName(c.number), c.name) << c.number;

  std::string out = "prefix";
  // The digest is appended to what out already holds, and the result counts only the added bytes.
  // That is why the six characters of "prefix" are skipped before the hex comparison.
  EXPECT_EQ(digestWith("abc", "SHA256", out), 32u);
  std::string hex;
  hexUpper(out.substr(6), hex);
  EXPECT_EQ(hex, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  out.clear();
  // An unknown digest name is reported by a length of 0 and adds nothing to the output.
  EXPECT_EQ(digestWith("abc", "NOSUCH", out), 0u);
  EXPECT_TRUE(out.empty());

  CertSpec sha1;
  sha1.digest = EVP_sha1();
  out.clear();
  // The digest is chosen from the certificate's own signature, here SHA-1 with its 20 bytes. The
  // temporary record lives until the end of the full expression, so the pointer stays valid during
  // the call.
  EXPECT_EQ(digestForCertificate(infoFor(sha1).certificate.get(), "abc", out), 20u);
}

// GoogleTest constructs a new fixture object for each test, so each test has its own dir member.
// Within one test, writing to the same name again truncates the earlier file.
class RawKeyOperations : public ::testing::Test {
 protected:
  testpki::TempDir dir;
  std::string file(const char* name) { return (dir.path / name).string(); }
  void writeText(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // The length is passed explicitly because signatures are binary and may contain zero bytes.
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

TEST_F(RawKeyOperations, SignatureVerifiesWithOpensslCli) {
  struct Case {
    const EVP_MD* certDigest;
    // The digest used for the data depends on the certificate but need not equal the certificate's
    // own: with a SHA-512 certificate the data is signed with SHA-1, so the command line has to
    // verify with -sha1.
    const char* cliDigest;
  } cases[] = {{EVP_sha256(), "-sha256"}, {EVP_sha1(), "-sha1"}, {EVP_sha512(), "-sha1"}};
  testpki::writeKeyPem(file("key.pem"), keys().rsa.get());
  run("openssl pkey -in " + file("key.pem") + " -pubout -out " + file("pub.pem"));
  const std::string data = "簽章資料 data";
  writeText(file("data"), data);
  for (const Case& c : cases) {
    CertSpec profile;
    profile.digest = c.certDigest;
    CertificateInfo info = infoFor(profile);
    std::string signature = "x";
    // The signature is appended after the "x", so the later substr(1) yields the bare signature.
    // Its 256 bytes are the 2048 bits of the RSA key.
    size_t length = signWithKey(info.certificate.get(), keys().rsa.get(), data, signature);
    ASSERT_EQ(length, 256u);
    writeText(file("sig"), signature.substr(1));
    EXPECT_EQ(run("openssl dgst " + std::string(c.cliDigest) + " -verify " + file("pub.pem") +
                  " -signature " + file("sig") + " " + file("data")),
              0)
        << c.cliDigest;
    // The same signature over other data does not verify.
    EXPECT_FALSE(verifyWithCertificate(info.certificate.get(), data + "!", signature.substr(1)));
  }
  std::string none;
  // A null private key yields length 0 and leaves the output alone instead of throwing.
  EXPECT_EQ(signWithKey(infoFor(CertSpec{}).certificate.get(), nullptr, data, none), 0u);
  EXPECT_TRUE(none.empty());
}

TEST_F(RawKeyOperations, VerifyRawAcceptsCliSignatureOnly) {
  testpki::writeKeyPem(file("key.pem"), keys().rsa.get());
  writeText(file("data"), "hello");
  // SHA-256 is given because the certificate from a default CertSpec is signed with it, and
  // verifyWithCertificate takes its digest from the certificate.
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + file("key.pem") + " -out " + file("sig") + " " +
                file("data")),
            0);
  std::string signature = testpki::readFile(file("sig"));
  CertificateInfo info = infoFor(CertSpec{});
  EXPECT_TRUE(verifyWithCertificate(info.certificate.get(), "hello", signature));
  EXPECT_FALSE(verifyWithCertificate(info.certificate.get(), "hellO", signature));
  // A signature that is too short, 100 of 256 bytes or none at all, gives a plain false and no
  // exception.
  EXPECT_FALSE(verifyWithCertificate(info.certificate.get(), "hello", signature.substr(0, 100)));
  EXPECT_FALSE(verifyWithCertificate(info.certificate.get(), "hello", ""));
  // A certificate of another key given explicitly.
  X509Ptr other = testpki::makeCert(CertSpec{}, testpki::makeRsaKey().get());
  EXPECT_FALSE(verifyWithCertificate(other.get(), "hello", signature));
}

TEST_F(RawKeyOperations, DecryptKeyBlock) {
  testpki::writeKeyPem(file("key.pem"), keys().rsa.get());
  run("openssl pkey -in " + file("key.pem") + " -pubout -out " + file("pub.pem"));
  writeText(file("plain"), "session key 0123456789");
  ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey " + file("pub.pem") +
                " -pkeyopt rsa_padding_mode:pkcs1 -in " + file("plain") + " -out " + file("enc")),
            0);
  std::string out;
  // The padding is removed, so 22 bytes of text come back from an encrypted block of 256 bytes.
  EXPECT_EQ(decryptKeyBlock(keys().rsa.get(), testpki::readFile(file("enc")), out), 22u);
  EXPECT_EQ(out, "session key 0123456789");

  out.clear();
  testing::internal::CaptureStdout();
  // The block has the full length for a 2048-bit key, so it is refused for its content and not for
  // its size. The output has to stay empty after the failure.
  EXPECT_EQ(thrownCode([&] { decryptKeyBlock(keys().rsa.get(), std::string(256, '\x01'), out); }),
            "EM0076");
  // The trace line with the library's reason, an empty line, then the error line.
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.rfind("解密失敗 ", 0), 0u) << console;
  const std::string tail = "\n\n解密失敗\n";
  // This must come before the substr below: the sizes are unsigned, so a console text shorter than
  // the tail would wrap around to a huge start position.
  ASSERT_GE(console.size(), tail.size());
  EXPECT_EQ(console.substr(console.size() - tail.size()), tail) << console;
  EXPECT_TRUE(out.empty());
  // Stops the test before back() is called, which is undefined on an empty vector.
  ASSERT_FALSE(gThrownLines.empty());
  EXPECT_EQ(gThrownLines.back(), "解密失敗");
}
