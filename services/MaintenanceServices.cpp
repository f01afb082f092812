#include "services/MaintenanceServices.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "keys/KeySource.h"
#include "partners/PartnerCertificateList.h"
#include "partners/PartnerLookup.h"
#include "partners/PartnerStore.h"
#include "pki/CertificateChecks.h"
#include "pki/CertificateInfo.h"
#include "protocol/AnswerRecords.h"
#include "pki/TrustAnchor.h"
#include "services/KeyServiceSteps.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// The label of the records a partner's chain is checked with.
constexpr const char* kCardTypePartnerStore = "TPPFX";

// Adds the certificate to the store unless a certificate with its serial number is
// there already; the store is saved for each certificate added. A certificate that
// would become a trust anchor is left out unless `anchors` allows it.
void mergeInto(PartnerStore& store, X509* cert, bool anchors) {
  if (!cert || store.holds(cert)) return;
  if (!anchors && becomesTrustAnchor(cert)) {
    printLog("CA or self-signed certificate of the card not added, serial %s (harbseal --import-cert adds it)",
             serialNumberHex(cert).c_str());
    return;
  }
  store.add(cert);
}

// The first certificate of a PEM text; null when there is none.
X509Ptr parsePemCertificate(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// The first certificate of a PEM text; "EM0081" when there is none.
X509Ptr readPemCertificate(const std::string& text) {
  X509Ptr cert = parsePemCertificate(text);
  if (!cert) fail("EM0081", "憑證內容解析失敗");
  return cert;
}

// Imports one PEM certificate into the store unless the partner certificate list
// (all partner stores) holds its serial number already; the answer member says which.
void importCertificate(const Settings& settings, PartnerStore& store, const std::string& pem, const char* member,
                       Poco::JSON::Object& data) {
  X509Ptr cert = readPemCertificate(pem);
  // The list is rebuilt from disk, so it shows this store as last saved.
  if (selectPartnerCertificate(settings, serialNumberHex(cert.get())) >= 0) {
    data.set(member, std::string("Already Exist"));
    return;
  }
  store.add(cert.get());
  data.set(member, std::string("Success"));
}

}  // namespace

void doLoginService(Exchange& exchange) {
  ServiceCall call(exchange);
  RequestToken keys = requestToken(exchange);
  if (!openToken(call, *keys)) return;
  // The PIN opens the user's files; a card is only read, yet the PIN must be given.
  if (!call.check({&Request::typeCheck, tokenSelection(*keys), &Request::pinCheck})) return;

  if (!openKeys(call, keys, KeyUse::Certificates)) return;
  // Held for a change from here to the last save of the merge.
  std::unique_ptr<PartnerStore> store;
  if (!call.guarded(keys.profile().partnerStoreOpening,
                    [&] { store = std::make_unique<PartnerStore>(keys->partnerStorePath()); })) {
    return;
  }
  if (!call.guarded(call.fallback(), [&] {
        X509* cert = keys->signingCertificate();
        if (!cert) throw std::runtime_error("the token has no certificate");
        const std::string label = keys->cardTypeLabel();
        call.data().set("certInfo", certificateRecord(CertificateInfo(cert, label)));
        if (X509* second = keys->encryptionCertificate()) {
          call.data().set("certInfoConf", certificateRecord(CertificateInfo(second, label)));
        }
      })) {
    return;
  }
  if (!call.guarded(Step{"EM0084", "讀取交易夥伴憑證失敗"}, [&] {
        // Nothing reaches the trust list without the PIN: the card is logged in with
        // it (a wrong one answers the card's code and counts as a wrong PIN); the
        // user's files were opened with it.
        keys->withPinLogin([&] {
          const bool anchors = keys.profile().mergesTrustAnchors;
          STACK_OF(X509)* cas = keys->caCertificates();
          for (int i = 0; cas && i < sk_X509_num(cas); ++i) mergeInto(*store, sk_X509_value(cas, i), anchors);
          mergeInto(*store, keys->signingCertificate(), anchors);
          mergeInto(*store, keys->encryptionCertificate(), anchors);
        });
        call.data().set("certList", certificateListRecords(certificateList(store->certificates())));
      })) {
    return;
  }
  store.reset();
  call.answer();
}

void doImportCertService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  RequestToken keys = requestToken(exchange);
  if (!call.check({&Request::typeCheck, tokenSelection(*keys), &Request::certificateDataCheck})) return;

  // Held for a change from the opening to the last save.
  std::unique_ptr<PartnerStore> store;
  if (!call.guarded(keys.profile().partnerStoreOpening,
                    [&] { store = std::make_unique<PartnerStore>(keys->partnerStorePath()); })) {
    return;
  }
  // A CA or self-signed certificate would become a trust anchor of every check made
  // against the store; no request carries the user's confirmation of that.
  if (!call.guarded(call.fallback(), [&] {
        for (const std::string* pem : {&req.authCert, &req.confCert}) {
          // A text without a certificate is left to the import, which answers it in
          // turn: a good "authCert" is imported and kept before a bad "confCert" fails.
          X509Ptr cert = pem->empty() ? nullptr : parsePemCertificate(*pem);
          // One already listed is answered "Already Exist" and changes nothing.
          if (cert && becomesTrustAnchor(cert.get()) &&
              selectPartnerCertificate(*req.settings, serialNumberHex(cert.get())) < 0)
            fail("EH0009", "此憑證為 CA 或自簽憑證，會成為信任錨，須經使用者確認: 請執行 harbseal --import-cert 檔案");
        }
      })) {
    return;
  }
  if (!call.guarded(call.fallback(), [&] {
        if (!req.authCert.empty()) importCertificate(*req.settings, *store, req.authCert, "addAuthCert", call.data());
        if (!req.confCert.empty() && req.confCert != req.authCert) {
          importCertificate(*req.settings, *store, req.confCert, "addConfCert", call.data());
        }
      })) {
    return;
  }
  store.reset();
  call.answer();
}

void doDeleteTpCertService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  if (!call.check({&Request::typeCheck, partnerLookup})) return;

  // Taken by serial number: a list rebuilt since the lookup never names another
  // certificate. When it no longer lists the certificate at all, no store holds it.
  PartnerEntry partner = partnerEntry(req.partnerPosition, req.remoteDn);
  std::unique_ptr<PartnerStore> store;
  if (!call.guarded(Step{"EM0014", "憑證讀取錯誤"}, [&] {
        if (partner.certificate) store = std::make_unique<PartnerStore>(partner.storePath);
      })) {
    return;
  }
  if (!call.guarded(call.fallback(), [&] {
        bool removed = store && store->remove(partner.certificate.get());
        call.data().set("remove", std::string(removed ? "true" : "false"));
      })) {
    return;
  }
  store.reset();
  call.answer();
}

void doVerifyCertService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  if (!call.check({&Request::typeCheck, partnerLookup})) return;

  PartnerEntry partner = partnerEntry(req.partnerPosition, req.remoteDn);
  // Only read: files are replaced whole, so no lock is needed.
  std::unique_ptr<PKCS12File> store;
  if (!call.guarded(Step{"EM0014", "憑證讀取錯誤"}, [&] {
        if (!partner.certificate) throw std::runtime_error("the partner certificate is no longer listed");
        store = PKCS12File::openPkcs12(partner.storePath, "");
      })) {
    return;
  }
  if (!call.guarded(call.fallback(), [&] {
        // The record is read for its trace line (a personal or company certificate).
        const CertificateInfo info(partner.certificate.get(), kCardTypePartnerStore);
        verifyChain(info.certificate.get(), store->caList.get());
        call.data().set("istrust", std::string("true"));
      })) {
    return;
  }
  call.answer();
}

void doChangePwdService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  if (!call.check({&Request::typeCheck, &Request::pinCheck, &Request::newPinCheck})) return;

  RequestToken keys = requestToken(exchange);
  // Only the user's files have a password the agent changes.
  UserPasswords* passwords = keys.passwords();
  if (!passwords) {
    call.failWith("EM0008", "不支援此種憑證");
    return;
  }
  if (!call.check({tokenSelection(*keys)})) return;
  // The files stay locked for the change from their opening to their last save.
  if (!call.guarded(keys.profile().opening, [&] { passwords->openForChange(); })) return;
  if (!call.guarded(call.fallback(), [&] {
        if (req.newPin != req.pin) passwords->changePassword(req.newPin);
      })) {
    return;
  }
  keys.reset();
  call.answer();
}

}  // namespace harbseal
