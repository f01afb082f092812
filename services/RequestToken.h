#pragma once
// The request's token as the services make it: the token's record of the request, and
// the PIN supply that gives the token the request's PIN.
#include <memory>
#include <string>

#include "keys/KeySource.h"
#include "protocol/Request.h"

namespace harbseal {

// The request's PIN for its token: the page's "pin", or what the user gives in the
// agent's dialog. Either way it is the request's "pin" (in locked memory when the user
// gave it), so that the service, the token and the wiping at the request's end all
// see the PIN that was tried.
class RequestPins : public PinSupply {
 public:
  explicit RequestPins(Request& request) : request_(request) {}

  const std::string& pin() const override { return request_.pin; }
  const std::string& take(const std::string& keyName, const std::string& note) override;
  void takenOnKeypad() override { request_.pinSource.takenOnKeypad(); }
  std::shared_ptr<void> pinPadNotice(const std::string& keyName) override;

 private:
  Request& request_;
};

// The token's record of the request: its "type" and "slot", its settings, its PIN
// tries and its PIN. The request must outlive the token made from it.
TokenRequest tokenRequestOf(Request& request);

}  // namespace harbseal
