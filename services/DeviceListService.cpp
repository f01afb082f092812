#include "services/DeviceListService.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "keys/KeySource.h"
#include "protocol/ServiceCall.h"
#include "services/KeyServiceSteps.h"

namespace harbseal {
namespace {

// The answer's "deviceList": for each reader its six members (its module, slot and
// token URI go to the log only), or for each user certificate its name.
Poco::JSON::Array::Ptr deviceListRecords(const DeviceList& list) {
  Poco::JSON::Array::Ptr devices = new Poco::JSON::Array;
  for (const ReaderInfo& reader : list.readers) {
    Poco::JSON::Object::Ptr device = new Poco::JSON::Object;
    device->set("readerName", reader.readerName);
    device->set("isReady", std::string(reader.isReady ? "true" : "false"));
    device->set("cardType", reader.cardType);
    device->set("cardVender", reader.cardVender);
    device->set("cardATRId", reader.cardATRId);
    device->set("moicaId", reader.moicaId);
    devices->add(device);
  }
  for (const std::string& name : list.certificateNames) {
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    entry->set("filename", name);
    devices->add(entry);
  }
  return devices;
}

}  // namespace

// Follows the handler skeleton but logs no handler name.
void doListService(Exchange& exchange) {
  RequestToken keys = requestToken(exchange);
  try {
    keys->openToken(-1);
  } catch (...) {
    // Opening without a slot never fails loudly; a failed listing answers its lines.
    exchange.request.keepLines(caughtLines());
  }
  ServiceCall call(exchange);

  // The readers with their cards, or the names of the user certificates.
  Poco::JSON::Array::Ptr devices;
  if (!call.guarded(keys.profile().listing, [&] { devices = deviceListRecords(keys->deviceList()); })) return;
  call.data().set("deviceList", devices);
  call.answer();
}

}  // namespace harbseal
