// XML signatures: the shapes signEnveloping and signEnveloped write, the checks of
// verifyXmlSignature (the signer's own key only, tampering, Ids that name two
// elements) and the inputs the parser refuses before anything is loaded or expanded.
// xmlsec1 checks the same signatures from outside in tests/e2e/test_xml.py.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/ErrorCodes.h"
#include "tests/unit/TestPki.h"
#include "tests/unit/TextPattern.h"
#include "util/ErrorCode.h"
#include "util/Log.h"
#include "xmlsig/SafeXmlParser.h"
#include "xmlsig/XmlSignatures.h"
#include "xmlsig/XmlText.h"

using namespace harbseal;
using testpki::CertSpec;

namespace {

struct Identity {
  EvpPkeyPtr key;
  X509Ptr cert;
  // What signEnveloping and signEnveloped take for the signer, next to the private key. It is
  // built from the same certificate.
  CertificateInfo info;
};

struct Pki {
  // Initialized before the constructor body runs, which needs it to make the CA certificate.
  EvpPkeyPtr caKey = testpki::makeRsaKey();
  X509Ptr ca;

  Pki() {
    CertSpec profile;
    profile.subject = {{"C", "TW"}, {"CN", "XML Test CA"}};
    profile.ca = true;
    profile.keyUsage = "keyCertSign, cRLSign";
    ca = testpki::makeCert(profile, caKey.get());
  }

  // Issues a certificate for a new RSA key, so two calls with the same name still give two
  // different signers. `digest` is the one the CA signs the certificate with, and the XML
  // signature algorithms follow from it.
  Identity issue(const std::string& cn, const char* serial, const EVP_MD* digest = EVP_sha256()) const {
    Identity identity;
    identity.key = testpki::makeRsaKey();
    CertSpec profile;
    // The order matters to the shape test: the certificate lists C, O, CN, and the X509SubjectName
    // in the signature is expected the other way round, as "CN=Alice, O=Harbour, C=TW".
    profile.subject = {{"C", "TW"}, {"O", "Harbour"}, {"CN", cn}};
    profile.serialHex = serial;
    profile.digest = digest;
    identity.cert = testpki::makeCert(profile, identity.key.get(), ca.get(), caKey.get());
    identity.info = CertificateInfo(identity.cert.get(), kCardTypeUserFile);
    return identity;
  }
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

const Identity& alice() {
  // Made on the first call and then shared. C++ guarantees that a local static is initialized once
  // even when threads race to it, and the concurrency test calls this function from several
  // threads.
  static const Identity identity = pki().issue("Alice", "A1");
  return identity;
}

const Identity& mallory() {
  // A second signer under the same CA, with a key and certificate of his own. The substitution
  // cases mix parts of his signatures with parts of Alice's.
  static const Identity identity = pki().issue("Mallory", "B2");
  return identity;
}

// The error lines of the failure codeOf saw last; none when the body succeeded.
std::vector<std::string> gThrownLines;

// The code `body` throws, as testcodes::codeOf gives it, keeping the failure's lines.
std::string codeOf(const std::function<void()>& body) {
  gThrownLines.clear();
  // The lines are copied before the exception is thrown again, because testcodes::codeOf turns it
  // into a bare code.
  return testcodes::codeOf([&] {
    try {
      body();
    } catch (const ErrorCode& error) {
      gThrownLines = error.lines();
      throw;
    }
  });
}

// Replaces the first occurrence only. When `from` is missing the test is marked as failed and the
// text comes back unchanged, so a case cannot pass by quietly checking an unaltered signature. An
// empty `from` is found at position 0 and would insert `to` in front of the text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text from `open` up to the end of `close`.
std::string element(const std::string& text, const std::string& open, const std::string& close) {
  // For "<a><b>1</b></a>" with "<b>" and "</b>", begin is 3 and end is 7, so 7 + 4 - 3 = 8
  // characters are returned: "<b>1</b>". If either tag is missing the result is empty.
  const size_t begin = text.find(open);
  const size_t end = text.find(close, begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin, end + close.size() - begin);
}

std::string signedBy(const Identity& identity, const std::string& data) {
  return signEnveloping(data, identity.info, identity.key.get());
}

// Elements nested `depth` levels deep: a depth of 2 gives "<e><e></e></e>".
std::string nested(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<e>";
  for (size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

// Inputs that must never be parsed into a document, with a file the external entity
// names; none may show its content anywhere.
struct RefusedInputs {
  // Has to stay ahead of secretPath, whose initializer uses it: members are initialized in the
  // order they are declared.
  testpki::TempDir dir;
  std::string secretPath = (dir.path / "secret.txt").string();
  std::vector<std::pair<const char*, std::string>> cases;

  RefusedInputs() {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before a case refers to it.
    std::ofstream(secretPath) << "TOP-SECRET-LINE";
    std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    // Each entity holds ten references to the one before it. lol1 stands for 10 copies of "lol",
    // lol2 for 100 and lol9 for 10 to the power 9, so expanding the one reference in the body
    // would give three billion characters from a short input.
    for (int i = 2; i <= 9; ++i) {
      std::string previous = "&lol" + std::to_string(i - 1) + ";";
      std::string value;
      for (int k = 0; k < 10; ++k) value += previous;
      laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + value + "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";
    // The first three inputs are malformed, the next four contain a DOCTYPE, and the last is
    // well-formed but nested one level beyond the limit. Signing and verifying are both expected
    // to refuse all of them with the same code.
    cases = {
        {"not XML", "this is not XML"},
        {"unclosed", "<a><b></a>"},
        {"undeclared prefix", "<p:a/>"},
        {"plain DOCTYPE", "<!DOCTYPE a><a/>"},
        {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secretPath + "\">]><a>&x;</a>"},
        {"external DTD", "<!DOCTYPE a SYSTEM \"file://" + secretPath + "\"><a/>"},
        {"billion laughs", laughs},
        {"too deep", nested(kMaxXmlDepth + 1)},
    };
  }
};

// Searches the lines kept by the latest codeOf call, so it has to be used before codeOf runs
// again.
bool anyLineHolds(const std::string& text) {
  for (const std::string& line : gThrownLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(XmlSignature, EnvelopingShapeAndAlgorithmsFollowTheCertificateDigest) {
  struct Row {
    const EVP_MD* certificateDigest;
    const char* signatureMethod;
    const char* digestMethod;
  };
  const Row rows[] = {
      {EVP_sha256(), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "http://www.w3.org/2001/04/xmlenc#sha256"},
      {EVP_sha1(), "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1"},
      // The digest rule gives SHA-1 for the SHA-384 certificate algorithms too.
      {EVP_sha384(), "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(EVP_MD_get0_name(row.certificateDigest));
    // The serial C3 is hexadecimal. The signature writes it in decimal, 12 * 16 + 3 = 195, which
    // the list of parts below expects.
    const Identity signer = pki().issue("Alice", "C3", row.certificateDigest);
    const std::string text = signedBy(signer, "<a>text</a>");

    // rfind with position 0 can match only at the very start, so this checks how the text begins.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
    // The first tag after the XML declaration is the root. In the enveloping form that has to be
    // the Signature itself, with the data inside it.
    const size_t root = text.find('<', text.find("?>"));
    EXPECT_EQ(text.compare(root, 14, "<ds:Signature "), 0) << text;
    EXPECT_NE(text.find("xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""), std::string::npos);
    EXPECT_NE(text.find("<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\""),
              std::string::npos);
    EXPECT_NE(text.find(std::string("<ds:SignatureMethod Algorithm=\"") + row.signatureMethod + "\""), std::string::npos);
    EXPECT_NE(text.find(std::string("<ds:DigestMethod Algorithm=\"") + row.digestMethod + "\""), std::string::npos);
    EXPECT_NE(text.find("<ds:Reference URI=\"#Res0\">"), std::string::npos);
    const std::string transforms = element(text, "<ds:Transforms>", "</ds:Transforms>");
    // The first and the last Transform are at the same place, so there are not two of them. The
    // next check rules out that both searches found nothing.
    EXPECT_EQ(transforms.find("<ds:Transform "), transforms.rfind("<ds:Transform ")) << transforms;
    EXPECT_NE(transforms.find("REC-xml-c14n-20010315"), std::string::npos);

    // KeyInfo: the key value, then the certificate data in its order; then the Object.
    const char* order[] = {"<ds:SignatureValue>", "<ds:KeyInfo>", "<ds:RSAKeyValue>", "<ds:Modulus>",
                           "<ds:Exponent>AQAB</ds:Exponent>", "<ds:X509Data>", "<ds:X509IssuerSerial>",
                           "<ds:X509SerialNumber>195</ds:X509SerialNumber>",
                           "<ds:X509SubjectName>CN=Alice, O=Harbour, C=TW</ds:X509SubjectName>",
                           "<ds:X509Certificate>", "<ds:Object Id=\"Res0\"><a>text</a></ds:Object>"};
    // Each search starts where the previous part was found, so the parts have to be present and
    // also in this order. A part that appears only earlier in the text fails the test.
    size_t at = 0;
    for (const char* part : order) {
      const size_t found = text.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << "\n" << text;
      at = found;
    }

    MessageRecord record = verifyXmlSignature(text);
    EXPECT_EQ(record.data, "Verify Success");
    ASSERT_TRUE(record.signerCertificate);
    EXPECT_EQ(X509_cmp(record.signerCertificate.get(), signer.cert.get()), 0);
  }
}

TEST(XmlSignature, EnvelopingKeepsTheDocumentsNamespacesAndText) {
  const std::string data =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<m:order xmlns:m=\"urn:example:order\" xmlns=\"urn:example:default\">"
      "<item qty=\"2\">茶 &amp; 咖啡</item><!-- note --></m:order>";
  const std::string text = signedBy(alice(), data);
  EXPECT_NE(text.find("<m:order xmlns:m=\"urn:example:order\" xmlns=\"urn:example:default\">"), std::string::npos)
      << text;
  // Looks for the item from its attribute on, so what stands before it in the start tag does not
  // matter. Ending with the Object's close tag shows that the comment and the last tags were kept
  // right up to the end of the document.
  EXPECT_NE(text.find(" qty=\"2\">茶 &amp; 咖啡</item><!-- note --></m:order></ds:Object>"), std::string::npos);
  EXPECT_EQ(verifyXmlSignature(text).data, "Verify Success");

  // A document that has an Id "Res0" of its own would make "#Res0" name two elements,
  // which verification refuses: it is refused at signing, in the verifier's words.
  EXPECT_EQ(codeOf([&] { signedBy(alice(), "<a Id=\"Res0\">x</a>"); }), "EM0022");
  EXPECT_TRUE(anyLineHolds("names more than one element"));
}

TEST(XmlSignature, EnvelopedIdRuleAndPlacement) {
  const std::string data = "<r><b Id=\"x\">1</b><c>2</c></r>";
  const std::string named = signEnveloped(data, "x", "mine", alice().info, alice().key.get());
  // Cutting at the first ">" leaves just the start tag of the Signature, so an Id elsewhere in the
  // document cannot satisfy this check.
  EXPECT_NE(element(named, "<ds:Signature ", ">").find(" Id=\"mine\""), std::string::npos) << named;
  EXPECT_NE(named.find("<ds:Reference URI=\"#x\">"), std::string::npos);
  // The Reference names b, and the Signature is placed outside b as a child of the root. The
  // signed part does not contain the signature, so no enveloped transform is needed.
  EXPECT_EQ(named.find("enveloped-signature"), std::string::npos);
  // Unlike the enveloping form, this one names the signer by certificate and writes no separate
  // key value.
  EXPECT_EQ(named.find("<ds:RSAKeyValue>"), std::string::npos);
  EXPECT_NE(named.find("<ds:X509Certificate>"), std::string::npos);
  // The Signature is the root's last child.
  const size_t signatureEnd = named.find("</ds:Signature>");
  ASSERT_NE(signatureEnd, std::string::npos);
  // The next tag after the Signature's end is the end of the root, so no element follows the
  // signature.
  EXPECT_EQ(named.find('<', signatureEnd + 1), named.find("</r>"));
  EXPECT_EQ(verifyXmlSignature(named).data, "Verify Success");

  // The caller makes the default Id and passes it in. Here it is kept in a variable so that the
  // output can be searched for exactly this value.
  const std::string id = defaultSignatureId();
  EXPECT_TRUE(testpattern::matches("SIG99999999999999999", id)) << id;
  const std::string unnamed = signEnveloped(data, "x", id, alice().info, alice().key.get());
  EXPECT_NE(element(unnamed, "<ds:Signature ", ">").find(" Id=\"" + id + "\""), std::string::npos);
}

TEST(XmlSignature, EnvelopedReferenceToTheRootLeavesTheSignatureOut) {
  // The referenced element is the root, which will also hold the Signature, so the signature has
  // to be taken out before the digest is computed.
  const std::string text = signEnveloped("<r Id=\"top\"><b>1</b></r>", "top", "s1", alice().info, alice().key.get());
  EXPECT_NE(text.find("http://www.w3.org/2000/09/xmldsig#enveloped-signature"), std::string::npos) << text;
  EXPECT_EQ(verifyXmlSignature(text).data, "Verify Success");
  // The transform leaves out the signature and nothing more: a change elsewhere under the root
  // still breaks the digest.
  EXPECT_EQ(codeOf([&] { verifyXmlSignature(replaced(text, "<b>1</b>", "<b>2</b>")); }), "EM0005");
}

TEST(XmlSignature, EnvelopedRefusesAMissingOrAmbiguousReference) {
  // The Id must name exactly one element. The first document has none called "x" and the second
  // has two, and each has its own reason in the error lines.
  for (const auto& [data, reason] : {std::pair<std::string, std::string>{"<r><b Id=\"y\"/></r>", "no element"},
                                     {"<r><b Id=\"x\"/><c Id=\"x\"/></r>", "more than one"}}) {
    // The documents themselves parse, so the failure is reported as a signing error, EM0015, and
    // not as the EM0022 that unparseable input gives.
    EXPECT_EQ(codeOf([&] { signEnveloped(data, "x", "s", alice().info, alice().key.get()); }), "EM0015") << data;
    EXPECT_TRUE(anyLineHolds("XML Siganature Fail : ")) << data;
    EXPECT_TRUE(anyLineHolds(reason)) << data;
  }
}

// The accepted depth is kMaxXmlDepth - 2 because the enveloping form wraps the document in a
// Signature and an Object. These two levels count when the signed text is parsed again for
// verification.
TEST(XmlSignature, SigningRefusesInputsThatLoadOrExpandAnything) {
  RefusedInputs inputs;
  for (const auto& [name, data] : inputs.cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codeOf([&] { signedBy(alice(), data); }), "EM0022");
    EXPECT_TRUE(anyLineHolds("XML toolkit initialization error : "));
    // An error message must not quote the file that the external entity or DTD points to, since
    // reading it at all would mean the reference was followed.
    EXPECT_FALSE(anyLineHolds("TOP-SECRET-LINE"));
    EXPECT_EQ(codeOf([&] { signEnveloped(data, "x", "s", alice().info, alice().key.get()); }), "EM0022");
  }
  // The deepest nesting accepted still signs.
  EXPECT_EQ(verifyXmlSignature(signedBy(alice(), nested(kMaxXmlDepth - 2))).data, "Verify Success");
}

TEST(XmlSignature, VerificationRefusals) {
  RefusedInputs inputs;
  // Genuine signatures from which most of the cases below are made by changing one part, so that a
  // refusal can be put down to that part.
  const std::string good = signedBy(alice(), "<a>text</a>");
  const std::string enveloped = signEnveloped("<r><b Id=\"x\">1</b></r>", "x", "s", alice().info, alice().key.get());
  const std::string malloryCert = element(signedBy(mallory(), "<a>text</a>"), "<ds:X509Certificate>", "</ds:X509Certificate>");
  // Certificate elements are cut out with their tags, so that one can be put in the place of the
  // other and the signature stays well-formed.
  const std::string aliceCert = element(good, "<ds:X509Certificate>", "</ds:X509Certificate>");
  const std::string byMallory = signedBy(mallory(), "<a>text</a>");

  std::vector<std::tuple<std::string, std::string, const char*>> cases;
  // Input that the parser refuses gives EM0022 and not EM0023, the code for a document without a
  // signature, so parsing is refused before a signature is looked for.
  for (const auto& [name, data] : inputs.cases) cases.emplace_back(name, data, "EM0022");
  // EM0005 stands here for a signature that was read but does not hold, EM0023 for none found and
  // EM0079 for X509Data that names no certificate.
  cases.insert(cases.end(), {
      {"no signature", "<a>text</a>", "EM0023"},
      {"signature of another namespace", "<a><Signature xmlns=\"urn:other\"/></a>", "EM0023"},
      {"one changed character", replaced(good, "<a>text</a>", "<a>texT</a>"), "EM0005"},
      {"changed signature value", replaced(good, "<ds:SignatureValue>", "<ds:SignatureValue>AAAA"), "EM0005"},
      // Mallory signs and names Alice's certificate, keeping his own key value beside it.
      {"certificate substituted beside the signer's key value", replaced(byMallory, malloryCert, aliceCert), "EM0005"},
      // ... or without a key value: the certificate's key does not verify it.
      {"certificate substituted", replaced(replaced(byMallory, malloryCert, aliceCert),
                                           element(byMallory, "<ds:KeyValue>", "</ds:KeyValue>"), ""),
       "EM0005"},
      // Alice's own signature with another key value beside her certificate.
      {"another key value beside the signer's certificate",
       replaced(good, element(good, "<ds:Modulus>", "</ds:Modulus>"),
                element(byMallory, "<ds:Modulus>", "</ds:Modulus>")),
       "EM0005"},
      {"X509Data without certificate", replaced(good, aliceCert, ""), "EM0079"},
      // The library would lose two buffers on this path (found by fuzzing).
      {"digest value that is not Base64",
       replaced(good, "<ds:DigestValue>", "<ds:DigestValue>AB=C"), "EM0005"},
      // The certificate's public key must never serve as an HMAC secret.
      {"HMAC signature method",
       replaced(good, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", "http://www.w3.org/2000/09/xmldsig#hmac-sha1"),
       "EM0022"},
      {"a second element with the signed Id",
       replaced(enveloped, "<b Id=\"x\">1</b>", "<b Id=\"x\">1</b><b Id=\"x\">2</b>"), "EM0005"},
  });
  for (const auto& [name, text, code] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codeOf([&] { verifyXmlSignature(text); }), code);
    EXPECT_FALSE(anyLineHolds("TOP-SECRET-LINE"));
  }
}

TEST(XmlSignature, KeyValueAloneNamesNoSigner) {
  const std::string good = signedBy(alice(), "<a>text</a>");
  // Removes the whole X509Data, so the key value is the only thing left in KeyInfo to check the
  // signature with.
  const std::string keyValueOnly = replaced(good, element(good, "<ds:X509Data>", "</ds:X509Data>"), "");
  MessageRecord record = verifyXmlSignature(keyValueOnly);
  // Verification returns without throwing here, but the record has no certificate. A caller that
  // needs to know who signed has to test signerCertificate and not rely on the absence of an
  // error.
  EXPECT_FALSE(record.signerCertificate);
}

TEST(XmlText, Utf8AndUtf16) {
  struct Row {
    std::string utf8;
    XmlString utf16;
    std::string back;  // what the UTF-16 text gives again
  };
  // Each byte that cannot be decoded becomes one U+FFFD, so a cut sequence of two bytes gives two
  // of them. The original bytes are lost, which is why `back` differs from `utf8` in those rows.
  // The literal "a\xFF" "b" is split because b is a hex digit and would otherwise be read as part
  // of the escape.
  const Row rows[] = {
      {"Aé王", u"Aé王", "Aé王"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},  // outside the BMP: a surrogate pair
      {"a\xFF" "b", u"a\uFFFDb", "a\xEF\xBF\xBD" "b"},                   // no sequence starts with 0xFF
      {"\xE7\x8E", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // cut sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong form of '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const Row& row : rows) {
    EXPECT_EQ(xmlText(row.utf8), row.utf16) << row.utf8;
    EXPECT_EQ(utf8Text(row.utf16.c_str()), row.back) << row.utf8;
  }
  // A high surrogate with no low surrogate after it. It alone is replaced, and the y that follows
  // is kept.
  const XMLCh lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(utf8Text(lone), "x\xEF\xBF\xBDy");
  // A null pointer is accepted and gives an empty string.
  EXPECT_EQ(utf8Text(nullptr), "");
}

TEST(XmlSignature, ConcurrentFirstUseStartsTheToolkitOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> verified{0};
  // Holds the threads back until all of them have been started, so that they reach the signing
  // code at nearly the same time.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // variables are shared by reference.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 3; ++i) {
        // An exception that leaves a thread function ends the whole process. It is swallowed here
        // and shows up as a missing count in the final check.
        try {
          const std::string data = "<n t=\"" + std::to_string(t) + "\">" + std::to_string(i) + "</n>";
          // Rounds 0 and 2 sign in the enveloping form and round 1 in the enveloped form, so each
          // thread goes through both.
          const std::string text = (i % 2 == 0) ? signedBy(alice(), data)
                                                : signEnveloped("<r><b Id=\"x\">" + data + "</b></r>", "x", "s",
                                                                alice().info, alice().key.get());
          if (verifyXmlSignature(text).data == "Verify Success") ++verified;
        } catch (...) {
        }
      }
    });
  }
  alice();  // the key is made before the race, the toolkit is not
  go = true;
  // The threads use the locals of this test by reference, so they have to finish before the count
  // is read and the function returns.
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 3 rounds each, so 24 signatures have to verify.
  EXPECT_EQ(verified.load(), kThreads * 3);
}

// At the baseline level both forms sign their XAdES properties with RSA and EC keys:
// the signature verifies here, and a changed signing time or certificate digest does
// not. Without the option nothing of XAdES is written.
TEST(XmlSignature, BaselinePropertiesAreSignedForRsaAndEcKeys) {
  // Pki::issue makes RSA keys only, so the EC signer is put together here by the same steps and
  // under the same CA.
  Identity ec;
  ec.key = testpki::makeEcKey();
  CertSpec profile;
  profile.subject = {{"C", "TW"}, {"CN", "Erin"}};
  profile.serialHex = "E1";
  ec.cert = testpki::makeCert(profile, ec.key.get(), pki().ca.get(), pki().caKey.get());
  ec.info = CertificateInfo(ec.cert.get(), kCardTypeUserFile);

  XmlSignOptions baseline;
  baseline.baseline = true;
  const std::string data = "<r><b Id=\"x\">text</b></r>";
  const Identity* const signers[] = {&alice(), &ec};
  for (const Identity* signer : signers) {
    SCOPED_TRACE(signer->info.subjectRevDN);
    // With the default options the text must not contain "xades" at all, not even as a namespace
    // declaration.
    EXPECT_EQ(signEnveloping(data, signer->info, signer->key.get()).find("xades"), std::string::npos);
    const std::string forms[] = {signEnveloping(data, signer->info, signer->key.get(), baseline),
                                 signEnveloped(data, "x", "S1", signer->info, signer->key.get(), baseline)};
    for (const std::string& text : forms) {
      SCOPED_TRACE(text);
      // A Reference of this Type is what brings the properties under the signature. Without it the
      // changes made below would go unnoticed.
      EXPECT_NE(text.find("Type=\"http://uri.etsi.org/01903#SignedProperties\""), std::string::npos);
      EXPECT_EQ(verifyXmlSignature(text).data, "Verify Success");
      const std::string time = element(text, "<xades:SigningTime>", "</xades:SigningTime>");
      // CertDigest is cut out first because the References have DigestValue elements of their own.
      // Searching the whole text for that tag could find one of those instead.
      const std::string digest = element(text, "<xades:CertDigest>", "</xades:CertDigest>");
      ASSERT_FALSE(time.empty());
      ASSERT_FALSE(digest.empty());
      // Another time; another certificate's digest (well-formed Base64 of 32 bytes).
      const std::string otherDigest =
          "<ds:DigestValue>" + std::string(43, 'A') + "=</ds:DigestValue>";
      // The first part of each pair includes the old value, so replaced() finds the property and
      // not another element with the same tag. Both replacements are well-formed, so the text
      // still parses and the refusal has to come from the digest over the signed properties.
      const std::pair<std::string, std::string> changes[] = {
          {time, "<xades:SigningTime>2001-01-01T00:00:00Z</xades:SigningTime>"},
          {element(digest, "<ds:DigestValue>", "</ds:DigestValue>"), otherDigest}};
      for (const auto& [from, to] : changes) {
        // An empty string would be found at position 0, and the new element would land in front of
        // the document. That would test the parser and not the signature.
        ASSERT_FALSE(from.empty());
        EXPECT_EQ(codeOf([&] { verifyXmlSignature(replaced(text, from, to)); }), "EM0005") << to;
      }
    }
  }
}
