#include "services/DeviceListService.h"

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
    // Opening without a slot never fails loudly; a failed listing answers its lines.
    exchange.request.keepLines(caughtLines());
  }
  ServiceCall call(exchange);

  // The readers with their cards, or the names of the user certificates.
  const Step listing = keys->keysOnCard() ? Step{"EM0066", "找不到讀卡機設備"} : Step{"EM0065", "選取設備無憑證"};
  Poco::JSON::Array::Ptr devices;
  if (!call.guarded(listing, [&] { devices = keys->deviceList(); })) return;
  call.data().set("deviceList", devices);
  call.answer();
}

}  // namespace harbseal
