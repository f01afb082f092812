#pragma once
// Where the PIN or password a request tries comes from: the page's "pin", or the
// user, asked in a dialog of the agent's own (Pin.prompt), so that a page never has
// to handle it. The channel prepares the request's source for a route that tries a
// PIN; the token asks it for the PIN when it is about to try one, naming whose key
// it is. The PIN from a dialog is kept in locked memory and wiped with the request.
#include <functional>
#include <memory>
#include <string>

#include "platform/PinEntry.h"
#include "platform/ProcessSecrets.h"

namespace harbseal {

// "EH0007": the user cancelled the dialog or did not answer it in time; nothing was
// done with the key.
constexpr const char* kDialogCancelledCode = "EH0007";
inline const char* dialogCancelledMessage() { return "使用者取消或未在時限內回應"; }
// "EH0012": the user was to be asked, and no dialog program could show its dialog;
// nothing was tried with the key.
constexpr const char* kNoDialogCode = "EH0012";
inline const char* noDialogMessage() { return "無法顯示密碼輸入視窗，請執行 harbseal --doctor 檢查"; }

class PinSource {
 public:
  // A place among the requests of one caller that wait (for the dialog): null when
  // the caller already has as many waiting as it may.
  using WaitingPlace = std::function<std::shared_ptr<void>()>;

  // Who asks (an origin, or "a local program"), what for in words ("sign data"),
  // and how a request waiting for the dialog is counted. With Pin.prompt "always",
  // the page's PIN is dropped here.
  void prepare(const PinDialogSettings& settings, std::string caller, std::string operation,
               WaitingPlace waitingPlace, std::string& pagePin);

  // The card reader's keypad takes the PIN: the request needs none of its own.
  void takenOnKeypad() { keypad_ = true; }

  // The data the request signs, for the dialog to show: as it is when it is a few
  // lines of text, else its SHA-256.
  void signs(const std::string& data);

  // True when the request will try a PIN: it carries one, the user will be asked,
  // or the reader's keypad takes it.
  bool willTryPin(const std::string& pagePin) const;

  // Makes `pin` (the request's "pin") the PIN to try for the key named: asks the user
  // when the settings say so and a dialog can be shown, once per request. `note`
  // adds what is known of the tries left. Throws "EH0007" when the user cancels or
  // does not answer in time.
  void takePin(std::string& pin, const std::string& keyName, const std::string& note = std::string());

  // A message shown while the card reader's own keypad takes the PIN; null when no
  // dialog can be shown. It closes when the pointer goes.
  std::shared_ptr<void> pinPadNotice(const std::string& keyName);

 private:
  bool asksUser(const std::string& pagePin) const;
  std::string description(const std::string& keyName, const std::string& note) const;

  bool prepared_ = false;
  bool asked_ = false;
  bool keypad_ = false;
  PinDialogSettings settings_;
  std::string caller_;
  std::string operation_;
  std::string signedData_;  // what the dialog tells of the data signed; empty: nothing
  WaitingPlace waitingPlace_;
  std::unique_ptr<LockedText> locked_;
};

// A waiting place and then the turn at the desktop for one dialog: not held when
// the caller has too many requests waiting or the turn does not come within the
// dialog timeout.
class DialogQueue {
 public:
  DialogQueue(const PinDialogSettings& settings, const PinSource::WaitingPlace& waitingPlace,
              DialogKind kind = DialogKind::Pin);
  bool held() const { return turn_ && turn_->owns(); }

 private:
  std::shared_ptr<void> place_;
  std::unique_ptr<DialogTurn> turn_;
};

}  // namespace harbseal
