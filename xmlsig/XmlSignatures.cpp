#include "xmlsig/XmlSignatures.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMImplementation.hpp>
#include <xercesc/dom/DOMLSSerializer.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGKeyInfoList.hpp>
#include <xsec/dsig/DSIGKeyInfoValue.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGObject.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGReferenceList.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoX509.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoHash.hpp>
#include <xsec/framework/XSECException.hpp>

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "pki/KeyOperations.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"
#include "xmlsig/ElementWalk.h"
#include "xmlsig/EvpSigningKeys.h"
#include "xmlsig/SafeXmlParser.h"
#include "xmlsig/SignatureObject.h"
#include "xmlsig/SignedContent.h"
#include "xmlsig/XmlText.h"
#include "xmlsig/XmlToolkit.h"

namespace harbseal {
namespace {

using namespace xercesc;

// A signing step that cannot go on, with the reason for the error line.
class SigningProblem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs a signing step; whatever the toolkit or the step reports becomes "EM0015"
// with the line "XML Siganature Fail : " and the report.
template <typename Body>
auto signingStep(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const XSECException& e) {
    fail("EM0015", "XML Siganature Fail : %s", utf8Text(e.getMsg()).c_str());
  } catch (const XSECCryptoException& e) {
    fail("EM0015", "XML Siganature Fail : %s", e.getMsg());
  } catch (const DOMException& e) {
    fail("EM0015", "XML Siganature Fail : %s", utf8Text(e.getMessage()).c_str());
  } catch (const XMLException& e) {
    fail("EM0015", "XML Siganature Fail : %s", utf8Text(e.getMessage()).c_str());
  } catch (const SigningProblem& e) {
    fail("EM0015", "XML Siganature Fail : %s", e.what());
  }
}

// The signature and digest methods for the digest the certificate digest rule gives.
struct Algorithms {
  const XMLCh* signatureMethod;
  const XMLCh* digestMethod;
};

// The signature and digest methods: the digest the signer's certificate names, with
// RSA PKCS#1 v1.5, or ECDSA for a certificate with an EC key.
Algorithms algorithmsFor(const CertificateInfo& signer) {
  const std::string name = digestName(signer.signatureAlgorithmId);
  const auto found = xmlHashIdentifiers().find(name);
  if (found == xmlHashIdentifiers().end()) throw SigningProblem("no XML signature method for " + name);
  EVP_PKEY* publicKey = signer.certificate ? X509_get0_pubkey(signer.certificate.get()) : nullptr;
  const bool ec = publicKey && EVP_PKEY_is_a(publicKey, "EC");
  switch (static_cast<XSECCryptoHash::HashType>(found->second)) {
    case XSECCryptoHash::HASH_SHA1:
      return {ec ? DSIGConstants::s_unicodeStrURIECDSA_SHA1 : DSIGConstants::s_unicodeStrURIRSA_SHA1,
              DSIGConstants::s_unicodeStrURISHA1};
    case XSECCryptoHash::HASH_MD5:
      if (ec) break;
      return {DSIGConstants::s_unicodeStrURIRSA_MD5, DSIGConstants::s_unicodeStrURIMD5};
    case XSECCryptoHash::HASH_SHA256:
      return {ec ? DSIGConstants::s_unicodeStrURIECDSA_SHA256 : DSIGConstants::s_unicodeStrURIRSA_SHA256,
              DSIGConstants::s_unicodeStrURISHA256};
    case XSECCryptoHash::HASH_SHA384:
      return {ec ? DSIGConstants::s_unicodeStrURIECDSA_SHA384 : DSIGConstants::s_unicodeStrURIRSA_SHA384,
              DSIGConstants::s_unicodeStrURISHA384};
    case XSECCryptoHash::HASH_SHA512:
      return {ec ? DSIGConstants::s_unicodeStrURIECDSA_SHA512 : DSIGConstants::s_unicodeStrURIRSA_SHA512,
              DSIGConstants::s_unicodeStrURISHA512};
    default:
      break;
  }
  throw SigningProblem("no XML signature method for " + name);
}

// Base64 on one line, as the XML elements carry it.
std::string base64Line(const unsigned char* bytes, size_t length) {
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

std::string bignumBase64(const BIGNUM* number) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  return base64Line(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string certificateBase64(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) throw SigningProblem("the certificate cannot be encoded");
  OpenSslMemPtr<unsigned char> owned(der);
  return base64Line(der, static_cast<size_t>(length));
}

// An RSA parameter of a key ("n" or "e"); null when the key is no RSA key.
BignumPtr rsaParameter(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
  return BignumPtr(value);
}

// The library's key for signing: it signs through EVP_PKEY_sign with its own reference
// to the key, so that a key whose private part stays on a card signs too (the
// library's OpenSSLCryptoKeyRSA and OpenSSLCryptoKeyEC would copy the numbers, which
// such a key lacks). A key without private part fails when the signature is made.
std::unique_ptr<XSECCryptoKey> signingKeyOf(EVP_PKEY* key) {
  std::unique_ptr<XSECCryptoKey> signing = key ? evpSigningKey(key) : nullptr;
  if (!signing) throw SigningProblem("the signing key is neither an RSA nor an EC key");
  return signing;
}

// The parsed "data" of a signing service: a parse error or a missing root element
// is "EM0022" with the lines of the signing services.
DomDocumentPtr parseDataToSign(const std::string& data) {
  DomDocumentPtr parsed;
  try {
    parsed = parseXml(data, "XML");
  } catch (const XmlInputError& e) {
    fail("EM0022", "XML toolkit initialization error : %s", e.what());
  }
  if (!parsed->getDocumentElement()) fail("EM0022", "XML格式解析失敗 !!!");
  return parsed;
}

DOMElement* newSignatureElement(SignatureObject& signature, DOMDocument* document, const Algorithms& algorithms) {
  signature->setDSIGNSPrefix(u"ds");
  signature->setPrettyPrint(true);
  DOMElement* element = signature->createBlankSignature(document, DSIGConstants::s_unicodeStrURIC14N_NOC,
                                                        algorithms.signatureMethod);
  // A DOM built here holds no namespace declaration unless it is set as an attribute;
  // without it the digests would be taken over a form no verifier sees.
  element->setAttributeNS(XMLUni::fgXMLNSURIName, u"xmlns:ds", DSIGConstants::s_unicodeStrURIDSIG);
  return element;
}

// X509Data: X509IssuerSerial, X509SubjectName, X509Certificate.
void appendCertificateData(SignatureObject& signature, const CertificateInfo& signer) {
  DSIGKeyInfoX509* data = signature->appendX509Data();
  data->setX509IssuerSerial(xmlText(signer.issuerRevDN).c_str(), xmlText(signer.serialNumber).c_str());
  data->setX509SubjectName(xmlText(signer.subjectRevDN).c_str());
  data->appendX509Certificate(xmlText(certificateBase64(signer.certificate.get())).c_str());
}

std::string serialize(DOMDocument* document) {
  DOMImplementation& implementation = coreDomImplementation();
  DomSerializerPtr serializer(implementation.createLSSerializer());
  DomOutputPtr output(implementation.createLSOutput());
  MemBufFormatTarget target;
  output->setByteStream(&target);
  output->setEncoding(u"UTF-8");
  DOMConfiguration* config = serializer->getDomConfig();
  if (config->canSetParameter(XMLUni::fgDOMXMLDeclaration, true)) {
    config->setParameter(XMLUni::fgDOMXMLDeclaration, true);
  }
  if (!serializer->write(document, output.get())) throw SigningProblem("the signed document cannot be written");
  return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

// --- XAdES signed properties ---------------------------------------------------------

constexpr const XMLCh* kXadesNamespace = u"http://uri.etsi.org/01903/v1.3.2#";
constexpr const XMLCh* kSignedPropertiesType = u"http://uri.etsi.org/01903#SignedProperties";

std::string signedPropertiesId(const std::string& signatureId) { return signatureId + "-SignedProperties"; }

// The current time as xsd:dateTime in UTC, to the second.
std::string utcDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return formatLine("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                    utc.tm_min, utc.tm_sec);
}

DOMElement* appendElement(DOMElement* parent, const XMLCh* space, const XMLCh* qualifiedName,
                          const std::string& text = std::string()) {
  DOMElement* element = parent->getOwnerDocument()->createElementNS(space, qualifiedName);
  if (!text.empty()) element->setTextContent(xmlText(text).c_str());
  parent->appendChild(element);
  return element;
}

// Adds an Object with QualifyingProperties (Target the Signature's Id) whose
// SignedProperties hold the signing time and the SHA-256 digest of the signer's
// certificate, and the reference of the SignedProperties type that signs them. The
// signature element must carry the Id `signatureId`.
DOMElement* appendSignedProperties(SignatureObject& signature, DOMDocument* document, const std::string& signatureId,
                            const CertificateInfo& signer, const Algorithms& algorithms) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_digest(signer.certificate.get(), EVP_sha256(), digest, &digestLength) != 1)
    throw SigningProblem("the certificate digest cannot be taken");

  DOMElement* qualifying = document->createElementNS(kXadesNamespace, u"xades:QualifyingProperties");
  // Declared as an attribute for the same reason as the ds prefix: the digest of the
  // SignedProperties is taken over this DOM, a verifier's over the written text.
  qualifying->setAttributeNS(XMLUni::fgXMLNSURIName, u"xmlns:xades", kXadesNamespace);
  qualifying->setAttributeNS(nullptr, u"Target", xmlText("#" + signatureId).c_str());
  DOMElement* properties = appendElement(qualifying, kXadesNamespace, u"xades:SignedProperties");
  const XmlString propertiesId = xmlText(signedPropertiesId(signatureId));
  properties->setAttributeNS(nullptr, u"Id", propertiesId.c_str());
  properties->setIdAttributeNS(nullptr, u"Id", true);
  DOMElement* signatureProperties = appendElement(properties, kXadesNamespace, u"xades:SignedSignatureProperties");
  appendElement(signatureProperties, kXadesNamespace, u"xades:SigningTime", utcDateTime());
  DOMElement* certificate = appendElement(
      appendElement(signatureProperties, kXadesNamespace, u"xades:SigningCertificateV2"), kXadesNamespace,
      u"xades:Cert");
  DOMElement* certDigest = appendElement(certificate, kXadesNamespace, u"xades:CertDigest");
  appendElement(certDigest, DSIGConstants::s_unicodeStrURIDSIG, u"ds:DigestMethod")
      ->setAttributeNS(nullptr, u"Algorithm", DSIGConstants::s_unicodeStrURISHA256);
  appendElement(certDigest, DSIGConstants::s_unicodeStrURIDSIG, u"ds:DigestValue", base64Line(digest, digestLength));

  signature->appendObject()->appendChild(qualifying);
  DSIGReference* reference =
      signature->createReference((u"#" + propertiesId).c_str(), algorithms.digestMethod, kSignedPropertiesType);
  reference->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
  return qualifying;
}

// The exclusive canonical form of the signature's ds:SignatureValue element.
std::string canonicalSignatureValue(DOMDocument* document, DOMElement* signatureElement) {
  DOMNodeList* values = signatureElement->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"SignatureValue");
  if (!values || values->getLength() != 1) throw SigningProblem("no SignatureValue to time-stamp");
  XSECC14n20010315 canonical(document, values->item(0));
  canonical.setExclusive();
  canonical.setCommentsProcessing(false);
  std::string out;
  unsigned char buffer[4096];
  for (XMLSize_t read; (read = canonical.outputBuffer(buffer, sizeof buffer)) > 0;)
    out.append(reinterpret_cast<const char*>(buffer), read);
  return out;
}

// Once the signature is made: a time-stamp of its value under
// UnsignedProperties/UnsignedSignatureProperties/SignatureTimeStamp of `qualifying`.
// A failure fails the signing unless the options let it go without.
void appendSignatureTimestamp(DOMDocument* document, DOMElement* signatureElement, DOMElement* qualifying,
                              const XmlSignOptions& options) {
  const std::string value = canonicalSignatureValue(document, signatureElement);
  std::optional<TimestampToken> token;
  try {
    token = requestTimestamp(*options.timestamp, reinterpret_cast<const unsigned char*>(value.data()), value.size());
  } catch (const ErrorCode& failure) {
    if (options.timestampRequired || failure.lines().empty()) throw;
    if (options.outcome) options.outcome->missing = failure.lines().back();
    return;
  }
  DOMElement* unsignedProperties = appendElement(qualifying, kXadesNamespace, u"xades:UnsignedProperties");
  DOMElement* stamp = appendElement(
      appendElement(unsignedProperties, kXadesNamespace, u"xades:UnsignedSignatureProperties"), kXadesNamespace,
      u"xades:SignatureTimeStamp");
  appendElement(stamp, DSIGConstants::s_unicodeStrURIDSIG, u"ds:CanonicalizationMethod")
      ->setAttributeNS(nullptr, u"Algorithm", DSIGConstants::s_unicodeStrURIEXC_C14N_NOC);
  appendElement(stamp, kXadesNamespace, u"xades:EncapsulatedTimeStamp",
                base64Line(reinterpret_cast<const unsigned char*>(token->der.data()), token->der.size()));
  if (options.outcome) options.outcome->token = std::move(token);
}

// --- verification ------------------------------------------------------------------

DOMElement* firstSignatureElement(DOMDocument* document) {
  DOMNodeList* found = document->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"Signature");
  return found && found->getLength() > 0 ? static_cast<DOMElement*>(found->item(0)) : nullptr;
}

// True when the RSAKeyValue `value` is the key of `cert`.
bool isCertificateKey(const DSIGKeyInfoValue& value, X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  BignumPtr modulus = rsaParameter(key, OSSL_PKEY_PARAM_RSA_N);
  BignumPtr exponent = rsaParameter(key, OSSL_PKEY_PARAM_RSA_E);
  if (!modulus || !exponent) return false;
  auto decoded = [](const XMLCh* text) {
    const std::string base64 = utf8Text(text);
    std::string bytes;
    base64Decode(base64.data(), base64.size(), bytes);
    return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  };
  BignumPtr givenModulus = decoded(value.getRSAModulus());
  BignumPtr givenExponent = decoded(value.getRSAExponent());
  return givenModulus && givenExponent && BN_cmp(givenModulus.get(), modulus.get()) == 0 &&
         BN_cmp(givenExponent.get(), exponent.get()) == 0;
}

// Every enveloping signature made here must verify here: the document goes two
// levels deeper (Signature, Object), and an element of its own with an Id the
// signature references (the Object's, the SignedProperties') would make the reference
// name two elements, which verification refuses. Such a document
// is refused before signing, with the verifier's words.
void refuseWhatVerificationWouldRefuse(DOMElement* root, const std::vector<XmlString>& signatureIds) {
  constexpr size_t kEnvelopingLevels = 2;
  size_t deepest = 0;
  const XmlString* usedId = nullptr;
  forEachElement(root, [&](DOMElement* element, size_t depth) {
    if (depth > deepest) deepest = depth;
    for (const DOMAttr* attribute : idAttributesOf(element))
      for (const XmlString& id : signatureIds)
        if (attribute && id == attribute->getValue()) usedId = &id;
  });
  if (deepest + kEnvelopingLevels > kMaxXmlDepth) {
    fail("EM0022", "XML toolkit initialization error : %s",
         formatLine("elements are nested deeper than %zu levels", kMaxXmlDepth - kEnvelopingLevels).c_str());
  }
  if (usedId) {
    fail("EM0022", "XML格式解析失敗: %s",
         ("the Id " + utf8Text(usedId->c_str()) + " names more than one element").c_str());
  }
}

}  // namespace

std::string signEnveloping(const std::string& data, const CertificateInfo& signer, EVP_PKEY* key,
                           const XmlSignOptions& options) {
  if (!signer.certificate) throw std::invalid_argument("no signer certificate");
  ensureXmlToolkit();
  const Algorithms algorithms = signingStep([&] { return algorithmsFor(signer); });

  DomDocumentPtr document(coreDomImplementation().createDocument());
  SignatureObject signature;
  DOMElement* signatureElement = newSignatureElement(signature, document.get(), algorithms);
  document->appendChild(signatureElement);
  DSIGObject* object = signature->appendObject();
  const XmlString objectId = xmlText(kEnvelopingObjectId);
  object->setId(objectId.c_str());
  // The Object's Id is an ID of the document; the signed document's own "Id"
  // attributes are not, so "#Res0" finds the Object whatever the document holds.
  if (DOMElement* objectElement = const_cast<DOMElement*>(object->getElement())) {
    objectElement->setIdAttributeNS(nullptr, u"Id", true);
  }

  std::vector<XmlString> referencedIds{objectId};
  if (options.baseline) referencedIds.push_back(xmlText(signedPropertiesId(kEnvelopingSignatureId)));
  DomDocumentPtr parsed = parseDataToSign(data);
  refuseWhatVerificationWouldRefuse(parsed->getDocumentElement(), referencedIds);
  object->appendChild(document->importNode(parsed->getDocumentElement(), true));
  parsed.reset();

  signature->setSigningKey(signingStep([&] { return signingKeyOf(key); }).release());
  DSIGReference* reference = signature->createReference((u"#" + objectId).c_str(), algorithms.digestMethod);
  reference->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);

  // An RSA signer's key travels as its RSAKeyValue too; an EC signer's only in its
  // certificate.
  EVP_PKEY* publicKey = X509_get0_pubkey(signer.certificate.get());
  if (!publicKey || !EVP_PKEY_is_a(publicKey, "EC")) {
    BignumPtr modulus = rsaParameter(publicKey, OSSL_PKEY_PARAM_RSA_N);
    BignumPtr exponent = rsaParameter(publicKey, OSSL_PKEY_PARAM_RSA_E);
    if (!modulus || !exponent) fail("EM0015", "XML Siganature Fail : %s", "the certificate has no RSA key");
    signature->appendRSAKeyValue(xmlText(bignumBase64(modulus.get())).c_str(),
                                 xmlText(bignumBase64(exponent.get())).c_str());
  }
  signingStep([&] { appendCertificateData(signature, signer); });
  DOMElement* qualifying = nullptr;
  if (options.baseline) {
    signatureElement->setAttributeNS(nullptr, u"Id", xmlText(kEnvelopingSignatureId).c_str());
    qualifying = signingStep(
        [&] { return appendSignedProperties(signature, document.get(), kEnvelopingSignatureId, signer, algorithms); });
  }

  signingStep([&] { signature->sign(); });
  if (qualifying && options.timestamp)
    signingStep([&] { appendSignatureTimestamp(document.get(), signatureElement, qualifying, options); });
  return signingStep([&] { return serialize(document.get()); });
}

std::string signEnveloped(const std::string& data, const std::string& refId, const std::string& signatureId,
                          const CertificateInfo& signer, EVP_PKEY* key, const XmlSignOptions& options) {
  if (!signer.certificate) throw std::invalid_argument("no signer certificate");
  ensureXmlToolkit();
  DomDocumentPtr document(coreDomImplementation().createDocument());
  DomDocumentPtr parsed = parseDataToSign(data);

  DOMElement* signatureElement = nullptr;
  DOMElement* qualifying = nullptr;
  // Outlives the signing step: the time-stamp reads the signature value it made.
  SignatureObject signature;
  signingStep([&] {
    const Algorithms algorithms = algorithmsFor(signer);
    DOMElement* root = static_cast<DOMElement*>(document->importNode(parsed->getDocumentElement(), true));
    document->appendChild(root);
    parsed.reset();
    const XmlString referenced = xmlText(refId);
    if (registerIdAttributes(root).count(referenced)) {
      throw SigningProblem("the Id " + refId + " names more than one element");
    }
    DOMElement* target = document->getElementById(referenced.c_str());
    if (!target) throw SigningProblem("no element has the Id " + refId);

    signatureElement = newSignatureElement(signature, document.get(), algorithms);
    signatureElement->setAttributeNS(nullptr, u"Id", xmlText(signatureId).c_str());
    root->appendChild(signatureElement);

    DSIGReference* reference = signature->createReference((u"#" + referenced).c_str(), algorithms.digestMethod);
    // A reference to the element that holds the signature covers the signature too,
    // which changes when it is written; it is taken out first.
    if (target == root) reference->appendEnvelopedSignatureTransform();
    reference->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
    signature->setSigningKey(signingKeyOf(key).release());
    appendCertificateData(signature, signer);
    if (options.baseline) {
      const std::string propertiesId = signedPropertiesId(signatureId);
      if (document->getElementById(xmlText(propertiesId).c_str()))
        throw SigningProblem("the Id " + propertiesId + " names more than one element");
      qualifying = appendSignedProperties(signature, document.get(), signatureId, signer, algorithms);
    }
    signature->sign();
  });
  if (qualifying && options.timestamp)
    signingStep([&] { appendSignatureTimestamp(document.get(), signatureElement, qualifying, options); });
  return signingStep([&] { return serialize(document.get()); });
}

std::string defaultSignatureId() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return formatLine("SIG%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                    local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
}

namespace {

// Whether every DigestValue under `signature` is Base64 as a digest is written: the
// alphabet, padding only at the end, whole groups of four, XML white space between.
// The toolkit's reference check loses two buffers when it meets one that is not, so
// such a signature is refused before the check runs.
bool digestValuesAreBase64(const DOMElement* signature) {
  DOMNodeList* values = signature->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"DigestValue");
  for (XMLSize_t i = 0; values && i < values->getLength(); ++i) {
    const XMLCh* text = values->item(i)->getTextContent();
    size_t length = 0, padding = 0;
    for (const XMLCh* c = text; c && *c; ++c) {
      if (*c == u' ' || *c == u'\t' || *c == u'\r' || *c == u'\n') continue;
      const bool alphabet = (*c >= u'A' && *c <= u'Z') || (*c >= u'a' && *c <= u'z') ||
                            (*c >= u'0' && *c <= u'9') || *c == u'+' || *c == u'/';
      if (*c == u'=') {
        ++padding;
      } else if (!alphabet || padding > 0) {
        return false;
      }
      ++length;
    }
    if (length == 0 || length % 4 != 0 || padding > 2) return false;
  }
  return true;
}

}  // namespace

MessageRecord verifyXmlSignature(const std::string& text, SignedContent* content) {
  ensureXmlToolkit();
  DomDocumentPtr document;
  try {
    document = parseXml(text, "XSECMem");
  } catch (const XmlInputError& e) {
    printLog("XML parse: %s", e.what());
    fail("EM0022", "XML格式解析失敗");
  }
  DOMElement* root = document->getDocumentElement();
  if (!root) fail("EM0022", "XML格式解析失敗");
  const std::set<XmlString> ambiguous = registerIdAttributes(root);
  DOMElement* signatureElement = firstSignatureElement(document.get());
  if (!signatureElement) fail("EM0023", "簽章欄位不存在");

  MessageRecord record;
  try {
    SignatureObject signature(document.get(), signatureElement);
    signature->load();

    // The signer is the first certificate of the last X509Data.
    const XSECCryptoX509* signerItem = nullptr;
    DSIGKeyInfoList* keyInfo = signature->getKeyInfoList();
    for (DSIGKeyInfoList::size_type i = 0; i < keyInfo->getSize(); ++i) {
      DSIGKeyInfo* item = keyInfo->item(i);
      if (item->getKeyInfoType() != DSIGKeyInfo::KEYINFO_X509) continue;
      auto* data = static_cast<DSIGKeyInfoX509*>(item);
      if (data->getCertificateListSize() == 0) fail("EM0079", "無法解析簽章者憑證");
      signerItem = data->getCertificateCryptoItem(0);
    }
    const auto* signerCertificate = dynamic_cast<const OpenSSLCryptoX509*>(signerItem);
    if (!signerCertificate || !signerCertificate->getOpenSSLX509()) return record;
    record.signerCertificate = shareCert(const_cast<X509*>(signerCertificate->getOpenSSLX509()));

    // The key the signature is checked with is the certificate's; a KeyInfo that
    // offers another RSA key beside it names two signers and is refused.
    for (DSIGKeyInfoList::size_type i = 0; i < keyInfo->getSize(); ++i) {
      DSIGKeyInfo* item = keyInfo->item(i);
      if (item->getKeyInfoType() != DSIGKeyInfo::KEYINFO_VALUE_RSA) continue;
      if (!isCertificateKey(*static_cast<DSIGKeyInfoValue*>(item), record.signerCertificate.get())) {
        fail("EM0005", "驗章失敗");
      }
    }
    checkReferenceTargets(document.get(), signatureElement, *signature, ambiguous);

    if (!digestValuesAreBase64(signatureElement)) {
      printLog("XML signature: a DigestValue is not Base64");
      fail("EM0005", "驗章失敗");
    }
    signature->setSigningKey(signerItem->clonePublicKey());
    if (!signature->verify()) {
      printLog("XML signature: %s", utf8Text(signature->getErrMsgs()).c_str());
      fail("EM0005", "驗章失敗");
    }
    if (content) *content = signedContentOf(document.get(), signatureElement, *signature);
  } catch (const XSECException& e) {
    fail("EM0022", "XML格式解析失敗: %s", utf8Text(e.getMsg()).c_str());
  } catch (const XSECCryptoException& e) {
    fail("EM0005", "驗章失敗: %s", e.getMsg());
  }
  record.data = "Verify Success";
  return record;
}

}  // namespace harbseal
