#include "services/KeyServices.h"

#include <Poco/JSON/Parser.h>

#include <memory>
#include <stdexcept>

#include "pki/CertificateInfo.h"
#include "services/KeyServiceSteps.h"
#include "keys/pkcs12/UserFiles.h"
#include "keys/card/MoicaImple.h"
#include "util/Encoding.h"
#include "util/Log.h"

namespace harbseal {
namespace {

Poco::JSON::Object::Ptr recordJson(X509* cert, const std::string& typeName) {
  std::string text;
  CertificateInfo(cert, typeName).toJson(text);
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace

void doCertService(Exchange& exchange) {
  ServiceCall call(exchange, "doCertService", "cert");
  Request& req = call.request();
  if (!openSession(call, req.slotNumber)) return;
  if (!call.check({&Request::typeCheck, &Request::selectToken})) return;

  UserFiles files;
  std::unique_ptr<MoicaImple> card;
  if (req.type == "2") {
    if (!call.guarded(Step{"ES0007", "MoicaImple API啟用錯誤1"},
                      [&] { card = std::make_unique<MoicaImple>(req.slotNumber, *req.session); })) {
      return;
    }
  } else if (!call.guarded(Step{"EM0014", "憑證讀取錯誤"},
                           [&] { files = openUserFiles(req, false); })) {
    return;
  }
  // Every failure here, a thrown code too, is answered with this one message.
  try {
    const std::string typeName = card ? card->cardType : std::string(kUserFileTypeName);
    X509* signCert = card ? card->signatureCert.get() : files.auth->certificate.get();
    X509* confCert = card ? card->enciphermentCert.get() : files.conf ? files.conf->certificate.get() : nullptr;
    if (signCert) {
      call.data().set("certInfo", recordJson(signCert, typeName));
      call.data().set("certPem", certificatePem(signCert));
    }
    if (confCert) call.data().set("certInfoConf", recordJson(confCert, typeName));
  } catch (...) {
    requestErrorLines().clear();
    call.failWith("EM0081", "憑證內容解析失敗");
    return;
  }
  call.answer();
}

void doHashService(Exchange& exchange) {
  ServiceCall call(exchange, "doHashService", "digest");
  Request& req = call.request();
  if (!openSession(call, req.slotNumber)) return;
  if (!call.check({&Request::algorithmCheck, &Request::dataCheck})) return;

  std::string digest;
  if (req.algo == "sha1" || req.algo == "sha256") {
    // A named digest is computed here; no token is used.
    CertificateInfo::digestWith(req.data, req.algo, digest);
    call.data().set("hashEng", std::string("OPENSSL"));
  } else {
    if (!call.check({&Request::typeCheck, &Request::selectToken, &Request::pinCheck})) return;
    if (req.type == "2") {
      std::unique_ptr<MoicaImple> card;
      if (!call.guarded(Step{"ES0007", "MoicaImple API啟用錯誤1"},
                        [&] { card = std::make_unique<MoicaImple>(req.slotNumber, *req.session); })) {
        return;
      }
      // A failed digest stage goes on to the answer with an empty digest.
      try {
        if (card->digest(req.data, digest) > 0) req.algo = MoicaImple::moicaDigestName(card->signatureAlgorithmId);
      } catch (const ErrorCode& error) {
        req.errorCode = error.code();
      } catch (...) {
        req.record("EM0082", "雜湊值計算失敗");
      }
      call.data().set("hashEng", std::string("MOICA"));
    } else {
      UserFiles files;
      if (!call.guarded(Step{"EM0014", "憑證讀取錯誤"},
                        [&] { files = openAuthFile(req); })) {
        return;
      }
      // A failed digest stage goes on to the answer with an empty digest.
      try {
        CertificateInfo info(files.auth->certificate.get(), kUserFileTypeName);
        info.digestForCert(req.data, digest);
      } catch (const ErrorCode& error) {
        req.errorCode = error.code();
      } catch (...) {
        req.record("EM0082", "雜湊值計算失敗");
      }
      call.data().set("hashEng", std::string("OPENSSL"));
    }
  }
  if (!digest.empty()) {
    std::string hex;
    hexUpper(digest, hex);
    call.data().set("digest", hex);
    call.data().set("algorithm", req.algo);
  } else {
    req.record("EM0082", "雜湊值計算失敗");
  }
  if (!req.errorCode.empty()) {
    auto& lines = requestErrorLines();
    req.messages.insert(req.messages.end(), lines.begin(), lines.end());
    lines.clear();
  }
  call.answer();
}

void doSignService(Exchange& exchange) {
  ServiceCall call(exchange, "doSignService", "sign");
  Request& req = call.request();
  if (!openSession(call, req.slotNumber)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, &Request::selectToken,
                   &Request::pinCheck})) {
    return;
  }
  if (req.type == "2") {
    std::unique_ptr<MoicaImple> card;
    if (!call.guarded(Step{"ES0007", "MoicaImple API啟用錯誤1"}, [&] {
          card = std::make_unique<MoicaImple>(req.slotNumber, *req.session);
          if (card->signatureCert) call.data().set("certPem", certificatePem(card->signatureCert.get()));
        })) {
      return;
    }
    if (!call.guarded(Step{"EM0015", "簽章失敗"}, [&] {
          std::string signature;
          // A card that cannot sign (no signing key, an algorithm the card does not
          // sign with) is a failed signing, never an empty signature reported as success.
          if (card->sign(*req.session, req.data, signature, req.pin) == 0) {
            throw std::runtime_error("the card made no signature");
          }
          std::string hex;
          hexUpper(signature, hex);
          call.data().set("signature", hex);
          call.data().set("signer", card->subjectRevDN);
        })) {
      return;
    }
    call.answer();
    return;
  }
  UserFiles files;
  if (!call.guarded(Step{"EM0014", "憑證讀取錯誤"}, [&] { files = openUserFiles(req, true); })) {
    return;
  }
  if (!call.guarded(Step{"EM0015", "簽章失敗"}, [&] {
        CertificateInfo info(files.auth->certificate.get(), kUserFileTypeName);
        info.checkUsage(false);
        // The partner store's CA list is the trusted list; the user file's own CA
        // certificates take no part.
        info.verifyChain(files.partnerStore->caList.get());
        std::string signature;
        info.signRaw(req.data, files.auth->keyForPin(req.pin), signature);
        std::string hex;
        hexUpper(signature, hex);
        call.data().set("signature", hex);
        call.data().set("signer", info.subjectRevDN);
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
