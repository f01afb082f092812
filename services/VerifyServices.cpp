/*
 * Answers two verification requests: a signature checked with a partner's certificate, and one
 * checked with the signing certificate of the user's own token. Both pick and open the token, run
 * the request checks, open the keys for signing, then verify in a guarded step. A guarded step
 * that fails has already been answered, so the handler just returns. The answer's data is filled
 * in only once verification has succeeded.
 */
#include "services/VerifyServices.h"

#include <stdexcept>

#include "keys/KeySource.h"
#include "partners/PartnerCertificateList.h"
#include "partners/PartnerLookup.h"
#include "pki/CertificateInfo.h"
#include "pki/CertificateChecks.h"
#include "pki/KeyOperations.h"
#include "services/KeyServiceSteps.h"
#include "util/Encoding.h"

namespace harbseal {
namespace {

void answerVerified(ServiceCall& call, const CertificateInfo& signer) {
  call.data().set("verifyResult", true);
  call.data().set("singer", signer.subjectRevDN);
  call.data().set("data", call.request().data);
}

}  // namespace

void doVerifyService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, tokenSelection(*keys), &Request::pinCheck,
                   partnerLookup, &Request::signatureCheck})) {
    return;
  }
  // The user's token must be usable before a partner's signature is checked.
  std::string typeName = kCardTypeUnknown;
  // The card type label is read only after the open, and it is needed later to build the partner's
  // CertificateInfo.
  if (!call.guarded(keys.profile().opening, [&] {
        keys->open(KeyUse::Signing);
        typeName = keys->cardTypeLabel();
      })) {
    return;
  }
  // A signature that does not match leaves the guarded step by a plain return, which is no failure
  // of the step. This flag carries the mismatch out, so that it gets its own code, EM0005.
  bool verified = false;
  if (!call.guarded(call.fallback(), [&] {
        X509Ptr partner = partnerCertificate(req.partnerPosition, req.remoteDn);
        if (!partner) throw std::runtime_error("partner certificate is gone");
        CertificateInfo info(partner.get(), typeName);
        checkUsage(info, false);
        std::string signature;
        hexDecode(req.sign.c_str(), signature);
        if (!verifyWithCertificate(info.certificate.get(), req.data, signature)) return;
        verified = true;
        // A partner's certificate is checked against the user's partner store whatever
        // the token: a signature that verifies under an untrusted certificate proves nothing.
        verifyChain(info.certificate.get(), keys->partnerTrustList());
        // Must stay after verifyChain: if that throws, no "verifyResult" of true has been set.
        answerVerified(call, info);
      })) {
    return;
  }
  if (!verified) {
    call.failWith("EM0005", "驗章失敗");
    return;
  }
  call.answer();
}

void doSelfVerifyService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, tokenSelection(*keys), &Request::pinCheck,
                   &Request::signatureCheck})) {
    return;
  }
  if (!call.guarded(keys.profile().opening, [&] { keys->open(KeyUse::Signing); })) return;
  // The user's own signature is checked with the token's own signing certificate.
  if (!call.guarded(call.fallback(), [&] {
        std::string signature;
        hexDecode(req.sign.c_str(), signature);
        if (keys->verifyOwnSignature(req.data, signature)) {
          answerVerified(call, keys->signerRecord());
        } else {
          // Unlike the partner service, a mismatch is recorded on the request and still goes out
          // through the common answer below.
          req.record("EM0005", "驗章失敗");
        }
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
