#include "services/RequestToken.h"

namespace harbseal {

const std::string& RequestPins::take(const std::string& keyName, const std::string& note) {
  request_.pinSource.takePin(request_.pin, keyName, note);
  return request_.pin;
}

std::shared_ptr<void> RequestPins::pinPadNotice(const std::string& keyName) {
  return request_.pinSource.pinPadNotice(keyName);
}

TokenRequest tokenRequestOf(Request& request) {
  TokenRequest token;
  token.type = request.type;
  token.slotNumber = request.slotNumber;
  token.slotName = request.slotName;
  token.settings = request.settings;
  token.pinTries = &request.pinTries;
  token.pins = std::make_unique<RequestPins>(request);
  return token;
}

}  // namespace harbseal
