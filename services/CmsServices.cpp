#include "services/CmsServices.h"

#include <Poco/JSON/Object.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "keys/KeySource.h"
#include "keys/card/ReaderList.h"
#include "platform/Settings.h"
#include "message/CmsMessages.h"
#include "pki/CertificateInfo.h"
#include "pki/CertificateChecks.h"
#include "services/KeyServiceSteps.h"
#include "services/SignatureLevel.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"

namespace harbseal {
namespace {

// The S/MIME services encrypt for and decrypt with the card's own key pair; a request
// whose token is not the card is refused like an unknown token kind, instead of
// opening whatever card the slot number happens to point at.
RequestCheck cardOnly(const RequestToken& keys) {
  return [&keys](Request&) -> std::optional<ErrorCode> {
    if (keys.profile().smimeEnvelopes) return std::nullopt;
    return ErrorCode::withMessage("EM0008", "不支援此種憑證");
  };
}

// The configured signature level as options of the CMS signing; `authority` holds the
// configured time-stamp authority for as long as the options are used.
CmsSignOptions signOptions(const SignatureSettings& settings, TimestampAuthority& authority) {
  CmsSignOptions options;
  applySignatureLevel(settings, authority, options);
  return options;
}

// The card's signature certificate is both the recipient of the S/MIME envelope and
// the certificate that picks the recipient entry when it is opened.
X509* cardCertificate(const KeySource& keys) { return keys.signingCertificate(); }

}  // namespace

void doP7SignService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, tokenSelection(*keys), &Request::pinCheck})) return;

  if (!openKeys(call, keys, KeyUse::Signing)) return;
  if (!call.guarded(call.fallback(), [&] {
        const CertificateInfo& signer = keys->signerRecord();
        checkUsage(signer, false);
        // The user's files are checked against the partner store's CA list; the
        // card's certificates are taken as the card holds them.
        if (keys.profile().checksChains) verifyChain(signer.certificate.get(), keys->trustList());
        // For the card this logs in with the PIN until the key is released.
        PrivateKey key = keys->signingKey();
        if (!key) throw std::runtime_error("the token lends no signing key");
        TimestampAuthority authority;
        const CmsSignOptions options = signOptions(req.settings->signature, authority);
        const CmsSignature made =
            signCms(keys->signingCertificate(), key.get(), req.data, req.detached, req.smime, options);
        call.data().set("signature", made.text);
        call.data().set("signer", signer.subjectRevDN);
        if (options.timestamp) call.data().set("timestamp", timestampAnswer(made.timestamp, made.timestampMissing));
      })) {
    return;
  }
  call.answer();
}

void doP7VerifyService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::signatureCheck, tokenSelection(*keys), &Request::pinCheck, &Request::typeCheck})) return;

  // The token must be usable (the files open with the PIN, the card reads) although
  // no key of it is used; the token user's partner store gives the trust list.
  std::string label;
  if (!openKeys(call, keys, KeyUse::Signing, &label)) return;
  bool signerMissing = false;
  if (!call.guarded(call.fallback(), [&] {
        MessageRecord record = verifyCms(req.sign, req.data, req.detached, req.smime);
        if (!record.signerCertificate) {
          signerMissing = true;
          return;
        }
        CertificateInfo signer(record.signerCertificate.get(), label);
        checkUsage(signer, false);
        // Whoever signed is checked against the user's partner store, whatever the token.
        verifyChain(signer.certificate.get(), keys->partnerTrustList());
        call.data().set("verifyResult", true);
        call.data().set("singer", signer.subjectRevDN);
        call.data().set("data", toUtf8(record.data));
      })) {
    return;
  }
  if (signerMissing) {
    call.failWith("EM0079", "無法解析簽章者憑證");
    return;
  }
  call.answer();
}

void doSmimeEncryptService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({cardOnly(keys), tokenSelection(*keys), &Request::dataCheck, &Request::pinCheck})) return;

  if (!openKeys(call, keys, KeyUse::Certificates)) return;
  // Failures without a code of their own are answered, never left without an answer.
  if (!call.guarded(call.fallback(), [&] {
        // Only the card holder may make envelopes with the card: the PIN is proved by
        // a login that lasts while the envelope is made.
        keys->withPinLogin([&] {
          call.data().set("cipherText", encryptSmime(cardCertificate(*keys), req.data));
        });
      })) {
    return;
  }
  call.answer();
}

void doSmimeDecryptService(Exchange& exchange) {
  ServiceCall call(exchange);
  call.secretMember("data");
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({cardOnly(keys)})) return;
  if (!call.guarded(keys.profile().opening, [&] {
        // No token selection runs first: opening the card lists the readers anew.
        keys->open(KeyUse::Certificates);
      })) {
    return;
  }
  std::optional<MessageRecord> record;
  if (!call.guarded(call.fallback(), [&] {
        // The login lasts while the key is held; a wrong PIN answers the card's code.
        PrivateKey key = keys->signingKey();
        const std::string& input = req.sign.empty() ? req.data : req.sign;
        if (key) record = decryptSmime(input, key.get(), cardCertificate(*keys));
      })) {
    return;
  }
  if (!record) {
    call.failWith("EC0001", "解密錯誤");
    return;
  }
  call.data().set("data", record->data);
  call.answer();
}

}  // namespace harbseal
