#include "services/VerifyServices.h"

#include <stdexcept>

#include "pki/CertificateInfo.h"
#include "services/KeyServiceSteps.h"
#include "partners/PartnerCertificateList.h"
#include "keys/pkcs12/UserFiles.h"
#include "keys/card/MoicaImple.h"
#include "util/Encoding.h"
#include "util/Log.h"

namespace harbseal {
namespace {

void answerVerified(ServiceCall& call, const CertificateInfo& signer) {
  call.data().set("verifyResult", true);
  call.data().set("singer", signer.subjectRevDN);
  call.data().set("data", call.request().data);
}

}  // namespace

void doVeryService(Exchange& exchange) {
  ServiceCall call(exchange, "doVeryService", "verify");
  Request& req = call.request();
  if (!openSession(call, req.slotNumber)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, &Request::selectToken,
                   &Request::pinCheck, &Request::partnerLookup, &Request::signatureCheck})) {
    return;
  }
  // The user's token must be usable before a partner's signature is checked.
  std::string typeName = kCardTypeUnknown;
  UserFiles files;
  if (req.type == "2") {
    if (!call.guarded(Step{"ES0007", "MoicaImple API啟用錯誤1"}, [&] {
          MoicaImple card(req.slotNumber, *req.session);
          typeName = card.cardType;
        })) {
      return;
    }
  } else {
    if (!call.guarded(Step{"EM0014", "憑證讀取錯誤"}, [&] { files = openUserFiles(req, true); })) {
      return;
    }
    typeName = kUserFileTypeName;
    files.auth.reset();
    files.conf.reset();
  }
  bool verified = false;
  if (!call.guarded(Step{"EM0005", "驗章失敗"}, [&] {
        X509Ptr partner = partnerCertificate(req.partnerPosition, req.remoteDn);
        if (!partner) throw std::runtime_error("partner certificate is gone");
        CertificateInfo info(partner.get(), typeName);
        info.checkUsage(false);
        std::string signature;
        hexDecode(req.sign.c_str(), signature);
        if (!info.verifyRaw(req.data, signature)) return;
        verified = true;
        if (req.type == "0") info.verifyChain(files.partnerStore->caList.get());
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

void doSelfVeryService(Exchange& exchange) {
  ServiceCall call(exchange, "doSelfVeryService", "selfVerify");
  Request& req = call.request();
  if (!openSession(call, req.slotNumber)) return;
  if (!call.check({&Request::typeCheck, &Request::dataCheck, &Request::selectToken,
                   &Request::pinCheck, &Request::signatureCheck})) {
    return;
  }
  if (req.type == "2") {
    if (!call.guarded(Step{"ES0007", "MoicaImple API啟用錯誤1"}, [&] {
          MoicaImple card(req.slotNumber, *req.session);
          printLog("Test Self sign and verify it api at=%x",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(&card)));
          std::string signature;
          hexDecode(req.sign.c_str(), signature);
          if (card.verify(*req.session, req.data, signature, card.signatureCert.get())) {
            answerVerified(call, card);
          } else {
            req.record("EM0005", "驗章失敗");
          }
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
  // The user's own signature is checked with the user's own Auth certificate.
  if (!call.guarded(Step{"EM0005", "驗章失敗"}, [&] {
        CertificateInfo info(files.auth->certificate.get(), kUserFileTypeName);
        std::string signature;
        hexDecode(req.sign.c_str(), signature);
        if (info.verifyRaw(req.data, signature)) {
          answerVerified(call, info);
        } else {
          req.record("EM0005", "驗章失敗");
        }
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
