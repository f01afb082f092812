// XML signatures with card-backed keys: the agent's RSA signing (signEnveloping,
// signEnveloped) signs on the card through the EVP key of the XML library, and ECDSA
// through the same kind of key verifies with the agent's verifyXmlSignature. The card
// is a software stand-in (tests/unit/SoftwareCard.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>

#include <functional>
#include <string>
#include <vector>

#include "keys/card/CardBackedKey.h"
#include "pki/KeyOperations.h"
#include "tests/unit/ErrorCodes.h"
#include "tests/unit/SoftwareCard.h"
#include "tests/unit/TestPki.h"
#include "util/ErrorCode.h"
#include "xmlsig/EvpSigningKeys.h"
#include "xmlsig/SafeXmlParser.h"
#include "xmlsig/SignatureObject.h"
#include "xmlsig/XercesPtr.h"
#include "xmlsig/XmlSignatures.h"
#include "xmlsig/XmlText.h"
#include "xmlsig/XmlToolkit.h"

using namespace harbseal;
using testcard::CardFault;
using testcard::SoftwareCard;
using testpki::CertSpec;

namespace {

struct Signer {
  // The private key that signs in software. cardKeyFor hands the same key to a software card, so
  // the two ways of signing can be compared.
  EvpPkeyPtr key;
  X509Ptr cert;
  CertificateInfo info;
};

struct Pki {
  // A member initializer, so the key exists before the constructor body makes the CA certificate
  // with it. The same key later signs the certificates that issue() makes.
  EvpPkeyPtr caKey = testpki::makeRsaKey();
  X509Ptr ca;

  Pki() {
    CertSpec profile;
    profile.subject = {{"C", "TW"}, {"CN", "XML Card Test CA"}};
    profile.ca = true;
    profile.keyUsage = "keyCertSign, cRLSign";
    ca = testpki::makeCert(profile, caKey.get());
  }

  // A signer whose certificate the CA signed with `digest`: the agent's XML signature
  // takes its digest from the certificate's signature algorithm.
  Signer issue(EvpPkeyPtr key, const std::string& cn, const EVP_MD* digest = EVP_sha256()) const {
    Signer signer;
    signer.key = std::move(key);
    CertSpec profile;
    profile.subject = {{"C", "TW"}, {"CN", cn}};
    // Signers issued here share this serial number, so the tests tell certificates apart with
    // X509_cmp and not by issuer and serial.
    profile.serialHex = "5A";
    profile.digest = digest;
    signer.cert = testpki::makeCert(profile, signer.key.get(), ca.get(), caKey.get());
    signer.info = CertificateInfo(signer.cert.get(), kCardTypeUserFile);
    return signer;
  }
};

const Pki& pki() {
  // A function-local static: the CA key is made on the first call and reused after that, so
  // signers issued by different tests chain to one CA.
  static const Pki instance;
  return instance;
}

// Signers are cached because making an RSA key is slow. The first call makes all three, whichever
// digest is asked for. The digest is compared by pointer, which works because OpenSSL returns the
// same object from each call of EVP_sha1() or EVP_sha512(). A digest other than these two gets the
// SHA-256 signer.
const Signer& rsaSigner(const EVP_MD* digest) {
  static const Signer sha1 = pki().issue(testpki::makeRsaKey(), "RSA SHA-1", EVP_sha1());
  static const Signer sha256 = pki().issue(testpki::makeRsaKey(), "RSA SHA-256", EVP_sha256());
  static const Signer sha512 = pki().issue(testpki::makeRsaKey(), "RSA SHA-512", EVP_sha512());
  if (digest == EVP_sha1()) return sha1;
  return digest == EVP_sha512() ? sha512 : sha256;
}

// A card-backed key for `signer`'s certificate, with its card.
struct CardKey {
  std::shared_ptr<SoftwareCard> card;
  EvpPkeyPtr key;
};

// The card gets the signer's private key, while the EVP key is built from the certificate's public
// key and the card. A signature that verifies under the certificate therefore shows that the card
// did the private operation. The card is returned too, so a test can read the calls it received.
CardKey cardKeyFor(const Signer& signer, CardFault fault = CardFault::None) {
  CardKey made;
  made.card = std::make_shared<SoftwareCard>(signer.key.get(), fault);
  made.key = makeCardBackedKey(X509_get0_pubkey(signer.cert.get()), made.card);
  // ASSERT_NE cannot be used in a function that returns a value, so this only records the failure.
  // The callers check key again with ASSERT_TRUE before they use it.
  EXPECT_NE(made.key, nullptr);
  return made;
}

// The error lines of the failure codeOf saw last. They are cleared at the start of each codeOf
// call, so they are empty after a body that succeeds.
std::vector<std::string> gThrownLines;

// Gives the code that body throws, as testcodes::codeOf does, and keeps the error's lines as well.
// The inner handler copies the lines and throws again, because the outer function has to see the
// exception to turn it into a code.
std::string codeOf(const std::function<void()>& body) {
  gThrownLines.clear();
  return testcodes::codeOf([&] {
    try {
      body();
    } catch (const ErrorCode& error) {
      gThrownLines = error.lines();
      throw;
    }
  });
}

std::string certificateBase64(X509* cert) {
  // With a null pointer i2d_X509 allocates the buffer itself and the caller has to free it, which
  // `owned` does on return.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  OpenSslMemPtr<unsigned char> owned(der);
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating zero, hence the + 1. For 1000 bytes of DER this is 4 * 334 + 1 = 1337. The resize
  // to the returned 1336 then drops the zero.
  std::string out(4 * ((static_cast<size_t>(length) + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, length)));
  return out;
}

std::string serialized(xercesc::DOMDocument* document) {
  xercesc::DOMImplementation& implementation = coreDomImplementation();
  DomSerializerPtr serializer(implementation.createLSSerializer());
  DomOutputPtr output(implementation.createLSOutput());
  xercesc::MemBufFormatTarget target;
  output->setByteStream(&target);
  // The encoding is set on the output so that it decides the bytes written, whatever encoding the
  // parsed document declared. The tests search the result as UTF-8.
  output->setEncoding(u"UTF-8");
  EXPECT_TRUE(serializer->write(document, output.get()));
  return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

// An enveloped ECDSA signature over the whole of `data`, made by the XML library with
// `key` through evpSigningKey; KeyInfo carries `cert`.
std::string ecdsaEnveloped(const std::string& data, EVP_PKEY* key, X509* cert, const XMLCh* method,
                           const XMLCh* digestMethod) {
  ensureXmlToolkit();
  DomDocumentPtr document = parseXml(data, "XML");
  SignatureObject signature;
  // The prefix has to be set before createBlankSignature, which names the elements it creates with
  // it.
  signature->setDSIGNSPrefix(u"ds");
  xercesc::DOMElement* element =
      signature->createBlankSignature(document.get(), DSIGConstants::s_unicodeStrURIC14N_NOC, method);
  element->setAttributeNS(xercesc::XMLUni::fgXMLNSURIName, u"xmlns:ds", DSIGConstants::s_unicodeStrURIDSIG);
  // The signature has to be in the document before sign(): the empty URI below means the document
  // that holds the signature, and the enveloped transform removes the signature from that
  // document's nodes.
  document->getDocumentElement()->appendChild(element);
  DSIGReference* reference = signature->createReference(u"", digestMethod);
  // Without this transform the digest would cover the signature element that holds the digest
  // itself, and could not match once it was written. It comes before canonicalization because it
  // works on nodes, while canonicalization turns the nodes into the bytes to be hashed.
  reference->appendEnvelopedSignatureTransform();
  reference->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
  signature->appendX509Data()->appendX509Certificate(xmlText(certificateBase64(cert)).c_str());
  std::unique_ptr<XSECCryptoKey> signing = evpSigningKey(key);
  EXPECT_NE(signing, nullptr);
  // The signature object takes ownership of the key, so the unique_ptr has to let go of it or it
  // would be freed twice.
  signature->setSigningKey(signing.release());
  signature->sign();
  return serialized(document.get());
}

}  // namespace

TEST(XmlCardSignature, AgentRsaSigningRunsOnTheCardAndMatchesTheSoftwareKey) {
  struct Case {
    const char* name;
    const EVP_MD* digest;  // of the certificate's own signature
  };
  const Case cases[] = {
      {"SHA-1 certificate", EVP_sha1()},
      {"SHA-256 certificate", EVP_sha256()},
      {"SHA-512 certificate", EVP_sha512()},
  };
  // The root carries the Id that signEnveloped refers to below, and the non-ASCII text makes the
  // comparison cover character encoding too.
  const std::string data = "<Order Id=\"o1\"><Item qty=\"2\">茶葉</Item></Order>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Signer& signer = rsaSigner(c.digest);
    CardKey card = cardKeyFor(signer);
    ASSERT_TRUE(card.key);
    // The digest the agent's rule gives for the certificate is the one the card signs.
    const EVP_MD* md = EVP_get_digestbyname(digestName(X509_get_signature_nid(signer.cert.get())).c_str());
    ASSERT_NE(md, nullptr);

    const std::string enveloping = signEnveloping(data, signer.info, card.key.get());
    const std::string enveloped = signEnveloped(data, "o1", "S1", signer.info, card.key.get());
    // One card operation per signature: call 0 is the enveloping form and call 1 the enveloped
    // one. This is an ASSERT because the next lines index the list.
    ASSERT_EQ(card.card->calls().size(), 2u);
    EXPECT_EQ(card.card->calls()[0].nid, EVP_MD_get_type(md));
    EXPECT_EQ(card.card->calls()[1].nid, EVP_MD_get_type(md));

    // PKCS#1 v1.5 is deterministic: the card gives the software key's very text.
    EXPECT_EQ(enveloping, signEnveloping(data, signer.info, signer.key.get()));
    // The signature Id has to be the same "S1" as in the card's run, since it is part of the text
    // being compared.
    EXPECT_EQ(enveloped, signEnveloped(data, "o1", "S1", signer.info, signer.key.get()));
    for (const std::string& text : {enveloping, enveloped}) {
      MessageRecord record = verifyXmlSignature(text);
      EXPECT_EQ(record.data, "Verify Success");
      ASSERT_TRUE(record.signerCertificate);
      EXPECT_EQ(X509_cmp(record.signerCertificate.get(), signer.cert.get()), 0);
    }
  }
}

TEST(XmlCardSignature, ACardThatRefusesIsASigningFailureWithTheCardsReason) {
  const Signer& signer = rsaSigner(EVP_sha256());
  CardKey card = cardKeyFor(signer, CardFault::Throws);
  ASSERT_TRUE(card.key);
  // Both forms use the same card, so the call count at the end adds up over the two passes.
  for (bool enveloping : {true, false}) {
    SCOPED_TRACE(enveloping ? "enveloping" : "enveloped");
    EXPECT_EQ(codeOf([&] {
                if (enveloping) {
                  signEnveloping("<a Id=\"x\"/>", signer.info, card.key.get());
                } else {
                  signEnveloped("<a Id=\"x\"/>", "x", "S1", signer.info, card.key.get());
                }
              }),
              "EM0015");
    // The card's reason may stand on any of the error's lines, so all of them are searched and no
    // position is assumed.
    bool named = false;
    for (const std::string& line : gThrownLines) {
      if (line.find("card refused the operation (the card said no (6982))") != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << testing::PrintToString(gThrownLines);
  }
  // One call for each form: the card was really asked both times, and a refusal did not lead to a
  // second attempt.
  EXPECT_EQ(card.card->calls().size(), 2u);
}

TEST(XmlCardSignature, EcdsaThroughTheLibraryVerifiesWithTheAgent) {
  // The library's algorithm names exist once it has started.
  ensureXmlToolkit();
  struct Case {
    const char* name;
    const char* curve;
    const XMLCh* method;
    const XMLCh* digestMethod;
    // The digest the card must be asked to sign with, which has to agree with the signature method
    // of the row.
    int cardNid;
  };
  const Case cases[] = {
      {"P-256, ECDSA-SHA256", "prime256v1", DSIGConstants::s_unicodeStrURIECDSA_SHA256,
       DSIGConstants::s_unicodeStrURISHA256, NID_sha256},
      {"P-384, ECDSA-SHA384", "secp384r1", DSIGConstants::s_unicodeStrURIECDSA_SHA384,
       DSIGConstants::s_unicodeStrURISHA384, NID_sha384},
      {"P-521, ECDSA-SHA512", "secp521r1", DSIGConstants::s_unicodeStrURIECDSA_SHA512,
       DSIGConstants::s_unicodeStrURISHA512, NID_sha512},
  };
  const std::string data = "<Note><To>港務</To><Body>ECDSA</Body></Note>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // issue() is left at its SHA-256 default for all three curves. The digest of the XML signature
    // comes from the row's method and not from the certificate, so the P-384 row signs with
    // SHA-384 under a certificate that was itself signed with SHA-256.
    const Signer signer = pki().issue(testpki::makeEcKey(c.curve), c.name);
    CardKey card = cardKeyFor(signer);
    ASSERT_TRUE(card.key);
    // The card-backed key, and the software key through the same kind of library key.
    for (EVP_PKEY* key : {card.key.get(), signer.key.get()}) {
      const std::string text = ecdsaEnveloped(data, key, signer.cert.get(), c.method, c.digestMethod);
      MessageRecord record = verifyXmlSignature(text);
      EXPECT_EQ(record.data, "Verify Success");
      ASSERT_TRUE(record.signerCertificate);
      EXPECT_EQ(X509_cmp(record.signerCertificate.get(), signer.cert.get()), 0);
      // The signature value is what was checked: a changed document does not verify.
      const size_t at = text.find("ECDSA</Body>");
      ASSERT_NE(at, std::string::npos);
      std::string changed = text;
      // The replacement has the same length and leaves the markup intact, so the document still
      // parses and the refusal comes from the signature check.
      changed.replace(at, 5, "ECDSB");
      EXPECT_EQ(codeOf([&] { verifyXmlSignature(changed); }), "EM0005");
    }
    // Two signatures were made for this curve, but only the first with the card's key. A count of
    // 1 also shows that verifying did not go to the card.
    ASSERT_EQ(card.card->calls().size(), 1u);
    EXPECT_EQ(card.card->calls()[0].nid, c.cardNid);
  }
}

TEST(XmlCardSignature, OnlyRsaAndEcKeysSignThroughTheLibraryAndRsaAsTheLibraryDoes) {
  EvpPkeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_NE(ed25519, nullptr);
  // For a key type it does not support, and for a null key, evpSigningKey returns null and does
  // not throw, so a caller has to check the result.
  EXPECT_EQ(evpSigningKey(ed25519.get()), nullptr);
  EXPECT_EQ(evpSigningKey(nullptr), nullptr);
  const Signer& signer = rsaSigner(EVP_sha256());
  std::unique_ptr<XSECCryptoKey> rsa = evpSigningKey(signer.key.get());
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(rsa->getKeyType(), XSECCryptoKey::KEY_RSA_PAIR);
  // The calls below sign and verify with the clone and not with the original, so they also show
  // that a clone keeps a usable private key.
  std::unique_ptr<XSECCryptoKey> copy(rsa->clone());
  EXPECT_EQ(copy->getKeyType(), XSECCryptoKey::KEY_RSA_PAIR);

  // With a software key the EVP key writes the library's own key's signature value,
  // and each verifies the other's.
  ensureXmlToolkit();
  OpenSSLCryptoKeyRSA library(signer.key.get());
  ASSERT_EQ(library.getKeyType(), XSECCryptoKey::KEY_RSA_PAIR);
  // 32 bytes is the size of a SHA-256 digest. The key is given this finished hash, not the
  // message.
  unsigned char hash[32];
  unsigned int hashLength = 0;
  ASSERT_EQ(EVP_Digest("signed", 6, hash, &hashLength, EVP_sha256(), nullptr), 1);
  char mine[1024], theirs[1024];
  const unsigned int mineLength =
      static_cast<XSECCryptoKeyRSA*>(copy.get())
          ->signSHA1PKCS1Base64Signature(hash, hashLength, mine, sizeof mine, XSECCryptoHash::HASH_SHA256);
  const unsigned int theirsLength =
      library.signSHA1PKCS1Base64Signature(hash, hashLength, theirs, sizeof theirs, XSECCryptoHash::HASH_SHA256);
  // Two failed signings with length 0 would compare as equal strings, so an empty result is ruled
  // out first.
  ASSERT_GT(mineLength, 0u);
  EXPECT_EQ(std::string(mine, mineLength), std::string(theirs, theirsLength));
  EXPECT_TRUE(
      static_cast<XSECCryptoKeyRSA*>(copy.get())
          ->verifySHA1PKCS1Base64Signature(hash, hashLength, theirs, theirsLength, XSECCryptoHash::HASH_SHA256));
  // One flipped bit gives a different hash while the signature stays as it was, so verification
  // has to fail. This shows that the check above depends on the hash it is given.
  hash[0] ^= 1;
  EXPECT_FALSE(
      static_cast<XSECCryptoKeyRSA*>(copy.get())
          ->verifySHA1PKCS1Base64Signature(hash, hashLength, theirs, theirsLength, XSECCryptoHash::HASH_SHA256));
}
