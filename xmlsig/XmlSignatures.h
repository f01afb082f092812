#pragma once
// XML signatures (XML-DSig) with RSA and the digest of the signer certificate's own
// signature algorithm: an enveloping signature (the document inside the signature's
// Object), an enveloped signature (the signature inside the document), and their
// verification with the certificate the signature names.
#include <openssl/evp.h>

#include <optional>
#include <string>

#include "message/MessageRecord.h"
#include "pki/CertificateInfo.h"
#include "pki/Timestamp.h"
#include "xmlsig/SignedContent.h"

namespace harbseal {

// The Id of the Object that holds the document of an enveloping signature.
inline constexpr const char* kEnvelopingObjectId = "Res0";

// How far an XML signature goes beyond the plain one.
struct XmlSignOptions {
  // A XAdES baseline signature: the Signature gets an Id (the enveloping one
  // kEnvelopingSignatureId) and an Object whose QualifyingProperties hold the signing
  // time and the SHA-256 digest of the signer's certificate as SignedProperties, which
  // a second reference of SignedInfo covers.
  bool baseline = false;
  // When set (with `baseline`), the QualifyingProperties get an UnsignedProperties
  // SignatureTimeStamp: an RFC 3161 time-stamp from this authority of the ds:SignatureValue
  // element in exclusive canonical form.
  const TimestampAuthority* timestamp = nullptr;
  // A time-stamp that cannot be had fails the signing ("EH0013"); when not set the
  // signature is given without one and `outcome` says why.
  bool timestampRequired = true;
  // Receives the time-stamp added, or why it is missing; may be null.
  struct TimestampOutcome* outcome = nullptr;
};

struct TimestampOutcome {
  std::optional<TimestampToken> token;
  std::string missing;  // why the time-stamp asked for is missing
};

// The Id of an enveloping baseline signature; its SignedProperties carry the Id of the
// signature followed by "-SignedProperties".
inline constexpr const char* kEnvelopingSignatureId = "Sig0";

// Signs the XML document `data` with `key` (an RSA key of `signer`'s certificate) as a
// Signature document element whose Object (Id "Res0") holds the document; KeyInfo
// carries the RSA key value and the certificate. Gives the UTF-8 text with an XML
// declaration. Throws "EM0022" when `data` is refused as XML, "EM0015" when signing
// or writing fails, each after its error line.
std::string signEnveloping(const std::string& data, const CertificateInfo& signer, EVP_PKEY* key,
                           const XmlSignOptions& options = {});

// Signs the element of `data` whose Id is `refId` and puts the Signature (Id
// `signatureId`) last in the document element; KeyInfo carries the certificate.
// When `refId` names the document element itself, the reference drops the signature
// with the enveloped-signature transform before canonicalisation, so that it can
// verify. Same results and codes as signEnveloping.
std::string signEnveloped(const std::string& data, const std::string& refId,
                          const std::string& signatureId, const CertificateInfo& signer, EVP_PKEY* key,
                          const XmlSignOptions& options = {});

// The Signature Id the enveloped signature gets when the page names none: "SIG" and the
// local time as 17 digits (year, month, day, hour, minute, second, milliseconds).
std::string defaultSignatureId();

// Verifies the first XML-DSig Signature element of `text` with the public key of the
// certificate it names (the first certificate of the last X509Data of its KeyInfo),
// and with no other key. The record's data is "Verify Success" and its signer
// certificate that certificate; a record without signer certificate when the KeyInfo
// names none (nothing was verified then). Throws, each after its error line: "EM0022"
// when the text is refused as XML or the signature cannot be processed, "EM0023"
// when there is no Signature element, "EM0079" for an X509Data without certificate,
// "EM0005" when the signature does not verify, an RSAKeyValue of the KeyInfo is not
// the certificate's key, or a reference names an Id several elements carry or an
// element inside another Signature. `content`, when given, receives what the
// references cover.
MessageRecord verifyXmlSignature(const std::string& text, SignedContent* content = nullptr);

}  // namespace harbseal
