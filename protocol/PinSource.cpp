#include "protocol/PinSource.h"

#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// Room for any PIN or password a dialog gives, so that it never moves in memory.
constexpr size_t kPinCapacity = 1024;

const char* const kDialogTitle = "Harbseal";

}  // namespace

DialogQueue::DialogQueue(const PinDialogSettings& settings, const PinSource::WaitingPlace& waitingPlace,
                         DialogKind kind) {
  if (waitingPlace) {
    place_ = waitingPlace();
    if (!place_) return;
  }
  turn_ = std::make_unique<DialogTurn>(std::chrono::steady_clock::now() + settings.timeout, kind, settings.timeout);
}

void PinSource::prepare(const PinDialogSettings& settings, std::string caller, std::string operation,
                        WaitingPlace waitingPlace, std::string& pagePin) {
  prepared_ = true;
  settings_ = settings;
  caller_ = std::move(caller);
  operation_ = std::move(operation);
  waitingPlace_ = std::move(waitingPlace);
  if (settings_.prompt == PinPrompt::Always) wipe(pagePin);
}

bool PinSource::asksUser(const std::string& pagePin) const {
  if (!prepared_ || asked_ || settings_.prompt == PinPrompt::Never) return false;
  if (settings_.prompt == PinPrompt::Empty && !pagePin.empty()) return false;
  return dialogPossible(settings_);
}

bool PinSource::willTryPin(const std::string& pagePin) const {
  return keypad_ || !pagePin.empty() || asksUser(pagePin);
}

std::string PinSource::description(const std::string& keyName, const std::string& note) const {
  std::string text = caller_ + " asks to " + operation_ + " with the key of " + keyName + ".";
  if (!note.empty()) text += "\n" + note;
  return text;
}

void PinSource::takePin(std::string& pin, const std::string& keyName, const std::string& note) {
  if (!asksUser(pin)) return;
  asked_ = true;
  DialogQueue queue(settings_, waitingPlace_);
  if (!queue.held()) fail(kDialogCancelledCode, "%s", dialogCancelledMessage());
  DialogText text;
  text.title = kDialogTitle;
  text.description = description(keyName, note);
  text.prompt = "PIN:";
  locked_ = std::make_unique<LockedText>(pin, kPinCapacity);
  std::string answer;
  LockedText lockedAnswer(answer, kPinCapacity);
  switch (askPin(settings_, text, answer)) {
    case DialogResult::Answered:
      pin.assign(answer);
      printLog("PIN given in the dialog");
      return;
    case DialogResult::Refused:
      printLog("PIN dialog cancelled");
      fail(kDialogCancelledCode, "%s", dialogCancelledMessage());
    case DialogResult::NoAnswer:
      printLog("PIN dialog not answered in %d s, ended", static_cast<int>(settings_.timeout.count()));
      fail(kDialogCancelledCode, "%s", dialogCancelledMessage());
    case DialogResult::NotShown:
      // As when no dialog can be shown at all: the request goes on as it came.
      printLog("PIN dialog could not be shown");
      return;
  }
}

std::shared_ptr<void> PinSource::pinPadNotice(const std::string& keyName) {
  if (!prepared_ || !dialogPossible(settings_)) return nullptr;
  auto queue = std::make_shared<DialogQueue>(settings_, waitingPlace_);
  if (!queue->held()) return nullptr;
  DialogText text;
  text.title = kDialogTitle;
  text.description = description(keyName, "Enter the PIN on the card reader.");
  auto dialog = std::make_shared<MessageDialog>(settings_, text);
  if (!dialog->shown()) return nullptr;
  // The turn is held as long as the message shows.
  return std::shared_ptr<void>(dialog.get(), [dialog, queue](void*) mutable {
    dialog.reset();
    queue.reset();
  });
}

}  // namespace harbseal
