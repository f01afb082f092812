/*
 * Answers the partner certificate listings. Three handlers share listPartners and differ only in
 * the filter given to partnerList, with no token made; the fourth makes the request's token and
 * lists the one store its path names.
 */
#include "services/PartnerListServices.h"

#include "keys/KeySource.h"
#include "services/KeyServiceSteps.h"
#include "partners/PartnerCertificateList.h"
#include "protocol/AnswerRecords.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

void listPartners(Exchange& exchange, const std::string& filter) {
  ServiceCall call(exchange);
  std::vector<CertificateInfo> partners;
  if (!call.guarded(call.fallback(), [&] { partners = partnerList(*exchange.request.settings, filter); })) {
    return;
  }
  // Kept apart from the gathering above: a failure while building the records answers EM0084, not
  // the fallback code.
  if (!call.guarded(Step{"EM0084", "讀取交易夥伴憑證失敗"},
                    [&] { call.data().set("certList", partnerListRecords(partners)); })) {
    return;
  }
  call.answer();
}

}  // namespace

void doListTpCertService(Exchange& exchange) {
  listPartners(exchange, "Conf");
}

void doListTpAuthCertService(Exchange& exchange) {
  listPartners(exchange, "Auth");
}

void doListAllTpFileCertService(Exchange& exchange) {
  listPartners(exchange, "");
}

void doListUserTpCertService(Exchange& exchange) {
  ServiceCall call(exchange);
  RequestToken keys = requestToken(exchange);
  if (!call.check({&Request::typeCheck, tokenSelection(*keys)})) return;
  if (!call.guarded(call.fallback(), [&] {
        std::unique_ptr<PKCS12File> store = PKCS12File::openPkcs12(keys->partnerStorePath(), "");
        // The CA list belongs to the store, which closes with this step, so the records are made
        // inside it.
        call.data().set("certList", certificateListRecords(certificateList(store->caList.get())));
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
