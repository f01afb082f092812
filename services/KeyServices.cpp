#include "services/KeyServices.h"

#include <memory>
#include <stdexcept>

#include "keys/KeySource.h"
#include "pki/CertificateChecks.h"
#include "pki/CertificateInfo.h"
#include "pki/KeyOperations.h"
#include "protocol/AnswerRecords.h"
#include "services/KeyServiceSteps.h"
#include "util/Encoding.h"

namespace harbseal {

void doCertService(Exchange& exchange) {
  ServiceCall call(exchange);
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, tokenSelection(*keys)})) return;

  if (!openKeys(call, keys, KeyUse::Certificates)) return;
  if (!call.guarded(call.fallback(), [&] {
        try {
          const std::string typeName = keys->cardTypeLabel();
          if (X509* signCert = keys->signingCertificate()) {
            call.data().set("certInfo", certificateRecord(CertificateInfo(signCert, typeName)));
            call.data().set("certPem", certificatePem(signCert));
          }
          if (X509* confCert = keys->encryptionCertificate())
            call.data().set("certInfoConf", certificateRecord(CertificateInfo(confCert, typeName)));
        } catch (...) {
          // Every failure here, a thrown code too, is answered with the step's one
          // code and message and no error line.
          throw ErrorCode::uncoded("the certificate records cannot be made");
        }
      })) {
    return;
  }
  call.answer();
}

void doHashService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::algorithmCheck, &Request::dataCheck})) return;

  std::string digest;
  if (req.algo == "sha1" || req.algo == "sha256") {
    // A named digest is computed here; no token is used.
    digestWith(req.data, req.algo, digest);
    call.data().set("hashEng", std::string("OPENSSL"));
  } else {
    if (!call.check({&Request::typeCheck, tokenSelection(*keys), &Request::pinCheck})) return;
    if (!openKeys(call, keys, KeyUse::Digest)) return;
    // A failed digest stage is the request's failure, but the service goes on to the
    // answer with an empty digest.
    try {
      digest = keys->digestData(req.data, req.algo);
    } catch (...) {
      req.failedAt(call.fallback());
    }
    call.data().set("hashEng", std::string(keys.profile().digestEngine));
  }
  if (!digest.empty()) {
    std::string hex;
    hexUpper(digest, hex);
    call.data().set("digest", hex);
    call.data().set("algorithm", req.algo);
  } else {
    req.record("EM0082", "雜湊值計算失敗");
  }
  call.answer();
}

void doSignService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, tokenSelection(*keys), &Request::pinCheck})) return;
  if (!call.guarded(keys.profile().opening, [&] {
        keys->open(KeyUse::DataSigning);
        if (keys.profile().answersSigningCertificate && keys->signingCertificate())
          call.data().set("certPem", certificatePem(keys->signingCertificate()));
      })) {
    return;
  }
  if (!call.guarded(call.fallback(), [&] {
        const CertificateInfo& signer = keys->signerRecord();
        if (keys.profile().checksChains) {
          checkUsage(signer, false);
          // The partner store's CA list is the trusted list; the user file's own CA
          // certificates take no part.
          verifyChain(signer.certificate.get(), keys->trustList());
        }
        // A token that cannot sign (no signing key, an algorithm the card does not
        // sign with) is a failed signing, never an empty signature reported as success.
        std::string signature = keys->signData(req.data);
        if (signature.empty()) throw std::runtime_error("the token made no signature");
        std::string hex;
        hexUpper(signature, hex);
        call.data().set("signature", hex);
        call.data().set("signer", signer.subjectRevDN);
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
