#pragma once
// What a token takes from the request it serves, as a record of its own: which token
// the request names and where, the settings it is served under, where the token notes
// what became of a PIN, and where it gets the PIN to try. The token sees nothing else
// of the request, and nothing of its answer.
#include <memory>
#include <string>
#include <utility>

#include "keys/guard/PinOutcome.h"
#include "platform/ProcessSecrets.h"
#include "platform/Settings.h"

namespace harbseal {

// Where a token gets the PIN or password it tries: the page's "pin", or the user,
// asked in a dialog of the agent's own. The token asks when it is about to try the
// PIN, naming whose key it is. A PIN given stays valid while the token lives.
class PinSupply {
 public:
  virtual ~PinSupply() = default;

  // The PIN as it is now, nobody asked (a login on a reader's keypad does not use it).
  virtual const std::string& pin() const = 0;
  // The PIN to try on the key named: the user is asked first when the settings say
  // so, once per request. `note` adds what is known of the tries left. Throws
  // "EH0007" when the user cancels or does not answer in time.
  virtual const std::string& take(const std::string& keyName, const std::string& note) = 0;
  // The card reader's keypad takes the PIN: the request needs none of its own.
  virtual void takenOnKeypad() = 0;
  // A message shown while the reader's keypad takes the PIN; null when none can be
  // shown. It closes when the pointer goes.
  virtual std::shared_ptr<void> pinPadNotice(const std::string& keyName) = 0;
};

// A PIN held as it was given, asked of nobody and shown on no keypad: for programs
// that have the PIN themselves. Wiped when it goes.
class GivenPin : public PinSupply {
 public:
  explicit GivenPin(std::string pin = std::string()) : pin_(std::move(pin)) {}
  ~GivenPin() override { wipe(pin_); }
  GivenPin(const GivenPin&) = delete;
  GivenPin& operator=(const GivenPin&) = delete;

  const std::string& pin() const override { return pin_; }
  const std::string& take(const std::string&, const std::string&) override { return pin_; }
  void takenOnKeypad() override {}
  std::shared_ptr<void> pinPadNotice(const std::string&) override { return nullptr; }

 private:
  std::string pin_;
};

struct TokenRequest {
  // The request's "type": "2" names the card, anything else the user's files. Read
  // only where the token is made (keySourceFor).
  std::string type;
  // The reader's position (the card); once the token selection ran, the user
  // certificate's position in the user certificate list (the user's files). -1: none.
  int slotNumber = -1;
  // The user certificate's name (the user's files).
  std::string slotName;
  // The program's settings the request is served under.
  const Settings* settings = &Settings::defaults();
  // Where the token notes what became of a PIN (for the throttle of the request's
  // caller); null: nowhere.
  PinTries* pinTries = nullptr;
  // Where the PIN comes from; never null.
  std::unique_ptr<PinSupply> pins = std::make_unique<GivenPin>();
};

}  // namespace harbseal
