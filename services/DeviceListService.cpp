#include "services/DeviceListService.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "keys/KeySource.h"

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
  ServiceCall call(exchange);
  std::unique_ptr<KeySource> keys = keySourceFor(req);

  std::string text;
  if (!call.guarded(keys->deviceListStep(), [&] { text = keys->deviceList(); })) return;
  if (!call.guarded(keys->deviceListAnswerStep(), [&] {
        Poco::JSON::Parser parser;
        call.data().set("deviceList", parser.parse(text).extract<Poco::JSON::Array::Ptr>());
      })) {
    return;
  }
  call.answer();
}

}  // namespace harbseal
