#include "services/PartnerListServices.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <filesystem>

#include "keys/pkcs12/CertificateFolders.h"
#include "partners/PartnerCertificateList.h"
#include "keys/pkcs12/UserCertificateList.h"
#include "keys/pkcs12/UserFiles.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

Poco::JSON::Array::Ptr parseArray(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Array::Ptr>();
}

void listPartners(Exchange& exchange, const char* handlerName, const char* func,
                  const std::string& filter) {
  ServiceCall call(exchange, handlerName, func);
  std::string text;
  if (!call.guarded(Step{"EM0065", "選取設備無憑證"}, [&] { partnerListJson(filter, text); })) {
    return;
  }
  if (!call.guarded(Step{"EM0084", "讀取交易夥伴憑證失敗"},
                    [&] { call.data().set("certList", parseArray(text)); })) {
    return;
  }
  call.answer();
}

// The card user's partner store: the one of the first certificate folder, which is
// created when missing.
std::unique_ptr<PKCS12File> openCardUserPartnerStore() {
  std::vector<std::string> folders = findCertificateFolders();
  if (folders.empty()) fail("EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證");
  std::filesystem::create_directories(folders.front());
  std::string storePath = partnerStorePathOf(folders.front());
  printLog("Read Parnter Cert. Path:  %s", storePath.c_str());
  std::error_code ignored;
  if (!std::filesystem::exists(storePath, ignored)) ensurePartnerStore(storePath, SearchLines::Console);
  return PKCS12File::openPkcs12(storePath, "");
}

}  // namespace

void doListTpCretService(Exchange& exchange) {
  listPartners(exchange, "doListTpCretService", "listTpCert", "Conf");
}

void doListTpAuthCretService(Exchange& exchange) {
  listPartners(exchange, "doListTpAuthCretService", "listTpAuthCert", "Auth");
}

void doListAllTpFileCretService(Exchange& exchange) {
  listPartners(exchange, "doListAllTpFileCretService", "listAllTpFileCert", "");
}

void doListUserTpCertService(Exchange& exchange) {
  ServiceCall call(exchange, "doListUserTpCertService", "listUserTpCert");
  Request& req = call.request();
  if (!call.check({&Request::typeCheck, &Request::selectToken})) return;
  if (!call.guarded(Step{"EM0084", "讀取交易夥伴憑證失敗"}, [&] {
        std::unique_ptr<PKCS12File> store;
        if (req.type == "2") {
          store = openCardUserPartnerStore();
        } else {
          std::unique_ptr<PKCS12File> entry = userCertificateEntry(req.slotNumber, req.slotName);
          if (!entry) fail("EM0004", "憑證不存在");
          store = PKCS12File::openPkcs12(entry->partnerStorePath, "");
        }
        std::string text;
        certListJson(store->caList.get(), text);
        call.data().set("certList", parseArray(text));
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
