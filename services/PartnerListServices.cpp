#include "services/PartnerListServices.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include "keys/KeySource.h"
#include "services/KeyServiceSteps.h"
#include "partners/PartnerCertificateList.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

Poco::JSON::Array::Ptr parseArray(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Array::Ptr>();
}

void listPartners(Exchange& exchange, const std::string& filter) {
  ServiceCall call(exchange);
  std::string text;
  if (!call.guarded(call.fallback(), [&] { partnerListJson(*exchange.request.settings, filter, text); })) {
    return;
  }
  if (!call.guarded(Step{"EM0084", "讀取交易夥伴憑證失敗"},
                    [&] { call.data().set("certList", parseArray(text)); })) {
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
  Request& req = call.request();
  std::unique_ptr<KeySource> keys = keySourceFor(req);
  if (!call.check({&Request::typeCheck, tokenSelection(*keys)})) return;
  if (!call.guarded(call.fallback(), [&] {
        std::unique_ptr<PKCS12File> store = PKCS12File::openPkcs12(keys->partnerStorePath(), "");
        std::string text;
        certListJson(store->caList.get(), text);
        call.data().set("certList", parseArray(text));
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
