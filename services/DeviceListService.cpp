#include "services/DeviceListService.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "keys/pkcs12/UserCertificateList.h"
#include "keys/card/ReaderList.h"

namespace harbseal {

// Follows the handler skeleton but logs no handler name.
void doListService(Exchange& exchange) {
  Request& req = exchange.request;
  if (req.session) {
    try {
      req.session->Open(-1);
    } catch (...) {
      // Opening without a slot never fails loudly.
    }
  }
  ServiceCall call(exchange, nullptr, "list");
  const bool card = req.type == "2";

  std::string text;
  const Step listStep = card ? Step{"EM0066", "找不到讀卡機設備"} : Step{"EM0065", "選取設備無憑證"};
  if (!call.guarded(listStep, [&] {
        if (card) {
          buildReaderList();
          text = deviceListText();
        } else {
          userFileListJson(text);
        }
      })) {
    return;
  }
  // No reader list is built for a soft token, so that is the empty-list case.
  const Step answerStep = !card || readerList().empty() ? Step{"EM0066", "找不到讀卡機設備"}
                                                         : Step{"EM0008", "不支援此種憑證"};
  if (!call.guarded(answerStep, [&] {
        Poco::JSON::Parser parser;
        call.data().set("deviceList", parser.parse(text).extract<Poco::JSON::Array::Ptr>());
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
