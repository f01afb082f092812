#include "services/XmlServices.h"

#include <Poco/JSON/Object.h>

#include <memory>
#include <stdexcept>

#include "keys/KeySource.h"
#include "platform/Settings.h"
#include "services/KeyServiceSteps.h"
#include "services/SignatureLevel.h"
#include "pki/CertificateInfo.h"
#include "pki/CertificateChecks.h"
#include "xmlsig/XmlSignatures.h"

namespace harbseal {
namespace {

// The start the three services share: the request checks, the token selection and
// the token opened with the PIN (for `use`; of the user's files, the Auth file). Both
// kinds of token make and check XML signatures. Empty when it has answered.
RequestToken openUserKeys(ServiceCall& call, std::initializer_list<RequestCheck> checks, KeyUse use) {
  if (!call.check(checks)) return RequestToken();
  RequestToken keys = requestToken(call.exchange());
  if (!call.check({tokenSelection(*keys)})) return RequestToken();
  if (!call.guarded(keys.profile().opening, [&] { keys->open(use); })) return RequestToken();
  return keys;
}

// The configured signature level as options of the XML signing, with the configured
// time-stamp authority at B-T; `authority` and `outcome` are held by the caller for as
// long as the options are used.
XmlSignOptions signOptions(const Request& req, TimestampAuthority& authority, TimestampOutcome& outcome) {
  XmlSignOptions options;
  applySignatureLevel(req.settings->signature, authority, options);
  if (options.timestamp) options.outcome = &outcome;
  return options;
}

// Signs with the user's key in a guarded step and answers the text and the signer. At
// level B-T the answer also says whether the signature has its time-stamp, so that a page
// never takes one without it for a time-stamped signature.
template <typename Sign>
void answerSigned(ServiceCall& call, KeySource& keys, Sign&& sign) {
  if (!call.guarded(call.fallback(), [&] {
        const CertificateInfo& signer = keys.signerRecord();
        PrivateKey key = keys.signingKey();
        if (!key) throw std::runtime_error("the token lends no signing key");
        TimestampAuthority authority;
        TimestampOutcome outcome;
        const XmlSignOptions options = signOptions(call.request(), authority, outcome);
        call.data().set("signature", sign(signer, key.get(), options));
        call.data().set("singer", signer.subjectRevDN);
        if (options.timestamp) call.data().set("timestamp", timestampAnswer(outcome.token, outcome.missing));
      })) {
    return;
  }
  call.answer();
}

}  // namespace

void doXMLEnvelopingSignService(Exchange& exchange) {
  ServiceCall call(exchange);
  RequestToken keys =
      openUserKeys(call, {&Request::typeCheck, &Request::dataCheck, &Request::pinCheck}, KeyUse::OwnKey);
  if (!keys) return;
  answerSigned(call, *keys, [&](const CertificateInfo& signer, EVP_PKEY* key, const XmlSignOptions& options) {
    return signEnveloping(call.request().data, signer, key, options);
  });
}

void doXMLEnvelopedSignService(Exchange& exchange) {
  ServiceCall call(exchange);
  RequestToken keys = openUserKeys(
      call, {&Request::typeCheck, &Request::dataCheck, &Request::pinCheck, &Request::referenceCheck},
      KeyUse::OwnKey);
  if (!keys) return;
  answerSigned(call, *keys, [&](const CertificateInfo& signer, EVP_PKEY* key, const XmlSignOptions& options) {
    const Request& req = call.request();
    const std::string signatureId = req.sigId.empty() ? defaultSignatureId() : req.sigId;
    return signEnveloped(req.data, req.refId, signatureId, signer, key, options);
  });
}

void doXMLVerifyService(Exchange& exchange) {
  ServiceCall call(exchange);
  // The user's Auth file only proves the PIN; the partner store is the trust list.
  RequestToken keys =
      openUserKeys(call, {&Request::typeCheck, &Request::signatureCheck, &Request::pinCheck},
                   KeyUse::PartnerTrust);
  if (!keys) return;
  Request& req = call.request();
  bool signerMissing = false;
  if (!call.guarded(call.fallback(), [&] {
        SignedContent content;
        MessageRecord record = verifyXmlSignature(req.sign, &content);
        if (!record.signerCertificate) {
          signerMissing = true;
          return;
        }
        CertificateInfo signer(record.signerCertificate.get(), keys->cardTypeLabel());
        checkUsage(signer, false);
        // Whoever signed is checked against the user's partner store, whatever the token.
        verifyChain(signer.certificate.get(), keys->partnerTrustList());
        call.data().set("verifyResult", true);
        call.data().set("data", record.data);
        call.data().set("singer", signer.subjectRevDN);
        // What was signed: a signature can verify while the document around its
        // signed part was changed, so a page acts on this, not on what it sent.
        call.data().set("signedXml", content.signedXml);
        call.data().set("coversDocument", content.coversDocument ? "true" : "false");
        call.data().set("signedElement", content.signedElement);
      })) {
    return;
  }
  if (signerMissing) {
    call.failWith("EM0079", "無法解析簽章者憑證");
    return;
  }
  call.answer();
}

}  // namespace harbseal
