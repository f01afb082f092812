#include "services/QmServices.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "keys/KeySource.h"
#include "message/QmMessages.h"
#include "partners/PartnerCertificateList.h"
#include "partners/PartnerLookup.h"
#include "pki/CertificateInfo.h"
#include "pki/CertificateChecks.h"
#include "pki/KeyOperations.h"
#include "services/KeyServiceSteps.h"
#include "util/Encoding.h"

namespace harbseal {
namespace {

// Checks the user's signing certificate (the files' one against the partner store's
// CA list as well) and signs the request's data with the token's signing key.
std::string signRequestData(RequestToken& keys, const Request& request) {
  const CertificateInfo& signer = keys->signerRecord();
  checkUsage(signer, false);
  if (keys.profile().checksChains) verifyChain(signer.certificate.get(), keys->trustList());
  // A token that made no signature fails the step; an empty signature is never sent.
  std::string signature = keys->signData(request.data);
  if (signature.empty()) throw std::runtime_error("the token made no signature");
  return signature;
}

// Checks the signer certificate a message carries (against the token user's partner
// store) and its signature over the
// message's own data. "singer" is answered once the certificate has passed, whether
// the signature verifies or not, and also given in `signerText`; false when the
// signature does not verify.
bool checkMessageSignature(ServiceCall& call, RequestToken& keys, const MessageRecord& record,
                           const std::string& label, std::string& signerText) {
  CertificateInfo signer(record.signerCertificate.get(), label);
  checkUsage(signer, false);
  // Whoever signed is checked against the user's partner store, whatever the token.
  verifyChain(signer.certificate.get(), keys->partnerTrustList());
  signerText = signer.subjectRevDN;
  call.data().set("singer", signerText);
  if (!verifyWithCertificate(signer.certificate.get(), record.data, record.signature)) return false;
  call.data().set("verifyResult", true);
  call.data().set("data", toUtf8(record.data));
  return true;
}

}  // namespace

void doQMSignService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, tokenSelection(*keys), &Request::pinCheck})) return;

  if (!openKeys(call, keys, KeyUse::Signing)) return;
  if (!call.guarded(call.fallback(), [&] {
        const std::string signature = signRequestData(keys, req);
        std::string text;
        writeSignedMessage(keys->signingCertificate(), keys->decryptionCertificate(), req.data, signature, text);
        call.data().set("signature", text);
        call.data().set("signer", keys->signerRecord().subjectRevDN);
      })) {
    return;
  }
  call.answer();
}

void doQMP7VerifyService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::signatureCheck, tokenSelection(*keys), &Request::pinCheck, &Request::typeCheck})) return;

  // The token must be usable (the files open with the PIN, the card reads) although
  // none of its keys is used; the token user's partner store gives the trust list.
  std::string label;
  if (!openKeys(call, keys, KeyUse::Signing, &label)) return;
  std::optional<MessageRecord> record;
  if (!call.guarded(Step{"EM0010", "簽章格式解析錯誤"}, [&] { record = readSignedMessage(req.sign); })) return;
  if (!record) {
    call.failWith("EM0010", "簽章格式解析錯誤");
    return;
  }
  if (!record->signerCertificate) {
    call.failWith("EM0079", "無法解析簽章者憑證");
    return;
  }
  bool verified = false;
  std::string signer;
  if (!call.guarded(call.fallback(),
                    [&] { verified = checkMessageSignature(call, keys, *record, label, signer); })) {
    return;
  }
  if (!verified) {
    call.failWith("EM0005", "驗章失敗");
    return;
  }
  call.answer();
}

void doQMEnvelopeService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, tokenSelection(*keys), &Request::pinCheck, partnerLookup})) {
    return;
  }

  if (!openKeys(call, keys, KeyUse::Signing)) return;
  if (!call.guarded(call.fallback(), [&] {
        const std::string signature = signRequestData(keys, req);
        X509Ptr partner = partnerCertificate(req.partnerPosition, req.remoteDn);
        if (!partner) throw std::runtime_error("the partner certificate is gone");
        CertificateInfo receiver(partner.get(), kCardTypePkcs12);
        checkUsage(receiver, true);
        std::string text;
        writeEnvelope(keys->signingCertificate(), partner.get(), req.data, signature, text);
        call.data().set("signature", text);
        call.data().set("sender", keys->signerRecord().subjectRevDN);
        call.data().set("receiver", receiver.subjectRevDN);
      })) {
    return;
  }
  call.answer();
}

void doQMDeEnvelopeService(Exchange& exchange) {
  ServiceCall call(exchange);
  // The opened data is the user's plaintext: the page gets it, the log does not.
  call.secretMember("data");
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::signatureCheck, tokenSelection(*keys), &Request::pinCheck, &Request::typeCheck})) return;

  std::string label;
  if (!openKeys(call, keys, KeyUse::Decryption, &label)) return;
  std::optional<MessageRecord> record;
  std::string receiver;
  if (!call.guarded(call.fallback(), [&] {
        // For the card the key keeps the PIN login open until it is released here.
        PrivateKey key = keys->decryptionKey();
        if (!key) throw std::runtime_error("the token lends no decryption key");
        record = openEnvelope(req.sign, key.get());
        if (record) receiver = CertificateInfo(keys->receiverCertificate(), label).subjectRevDN;
      })) {
    return;
  }
  if (!record) {
    call.failWith("EM0010", "簽章格式解析錯誤");
    return;
  }
  if (!record->signerCertificate) {
    call.failWith("EM0079", "無法解析簽章者憑證");
    return;
  }
  bool verified = false;
  if (!call.guarded(Step{"EM0005", "驗章失敗"}, [&] {
        std::string sender;
        verified = checkMessageSignature(call, keys, *record, label, sender);
        if (!verified) return;
        call.data().set("sender", sender);
        call.data().set("receiver", receiver);
      })) {
    return;
  }
  if (!verified) {
    call.failWith("EM0005", "驗章失敗");
    return;
  }
  call.answer();
}

}  // namespace harbseal
