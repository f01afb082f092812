#include "services/DeviceListService.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "keys/KeySource.h"
#include "protocol/ServiceCall.h"
#include "services/KeyServiceSteps.h"

namespace harbseal {

// Follows the handler skeleton but logs no handler name.
void doListService(Exchange& exchange) {
  std::unique_ptr<KeySource> keys = requestToken(exchange);
  try {
    keys->openToken(-1);
  } catch (...) {
    // Opening without a slot never fails loudly.
  }
  ServiceCall call(exchange);

  // The readers with their cards, or the names of the user certificates.
  const Step listing = keys->keysOnCard() ? Step{"EM0066", "找不到讀卡機設備"} : Step{"EM0065", "選取設備無憑證"};
  std::string text;
  if (!call.guarded(listing, [&] { text = keys->deviceList(); })) return;
  const Step answering =
      keys->devicesListed() ? Step{"EM0008", "不支援此種憑證"} : Step{"EM0066", "找不到讀卡機設備"};
  if (!call.guarded(answering, [&] {
        Poco::JSON::Parser parser;
        call.data().set("deviceList", parser.parse(text).extract<Poco::JSON::Array::Ptr>());
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
