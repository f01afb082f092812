/*
 * Decides for one request whether its PIN comes from the page or from the user, and runs the
 * dialogs this takes. prepare has to come first: until then asksUser is false and the page's PIN
 * is used as it came. willTryPin foretells, by the same test, whether takePin would ask; takePin
 * then queues for the desktop, asks, and overwrites the request's PIN in place or throws. signs
 * must run before a dialog's text is built for the data to appear in it.
 */
#include "protocol/PinSource.h"

#include <openssl/evp.h>

#include "platform/DialogWords.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// Room for any PIN or password a dialog gives, so that it never moves in memory.
constexpr size_t kPinCapacity = 1024;

const char* const kDialogTitle = "Harbseal";
// Data signed is shown as text up to this many lines and characters.
constexpr size_t kShownLines = 5;
// Compared with a byte count, so text in three-byte characters may hold at most 133 of them.
constexpr size_t kShownBytes = 400;

// Text a person can read as it is: UTF-8 without control characters but line ends
// and tabs, a few short lines.
bool readableText(const std::string& data) {
  if (data.empty() || data.size() > kShownBytes) return false;
  size_t lines = 1;
  for (size_t i = 0; i < data.size();) {
    const auto c = static_cast<unsigned char>(data[i]);
    // The lead byte gives the sequence length: 0xE6 >> 4 is 0xE, so 3. A stray continuation byte
    // such as 0x80 matches no pattern and gives 0, which rejects the text.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > data.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return false;
    if (length == 1 && c == '\n') ++lines;
    else if (length == 1 && (c < 0x20 || c == 0x7F) && c != '\t' && c != '\r') return false;
    i += length;
  }
  // Counting starts at 1 and adds one per line feed, so five lines that each end in one count as
  // six and are shown as a digest.
  return lines <= kShownLines;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace

// The place comes before the turn, so a caller over its limit never joins the wait and held()
// stays false. Without a waitingPlace function nothing is counted.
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

void PinSource::signs(const std::string& data) {
  if (data.empty()) return;
  if (readableText(data)) {
    signedData_ = dialogText(DialogPhrase::TheData) + "\n" + data;
    return;
  }
  const std::string hash = sha256Hex(data);
  if (!hash.empty()) signedData_ = dialogText(DialogPhrase::DataDigest, {std::to_string(data.size()), hash});
}

bool PinSource::asksUser(const std::string& pagePin) const {
  // Once asked_ is set, a second takePin returns at once and keeps the PIN the first dialog gave.
  if (!prepared_ || asked_ || settings_.prompt == PinPrompt::Never) return false;
  if (settings_.prompt == PinPrompt::Empty && !pagePin.empty()) return false;
  return dialogPossible(settings_);
}

bool PinSource::willTryPin(const std::string& pagePin) const {
  return keypad_ || !pagePin.empty() || asksUser(pagePin);
}

std::string PinSource::description(const std::string& keyName, const std::string& note) const {
  std::string text = dialogText(DialogPhrase::AsksWithKey, {caller_, operation_, keyName});
  if (!note.empty()) text += "\n" + note;
  if (!signedData_.empty()) text += "\n\n" + signedData_;
  return text;
}

void PinSource::takePin(std::string& pin, const std::string& keyName, const std::string& note) {
  if (!asksUser(pin)) return;
  // Set before the wait, so a cancelled or unanswered dialog also uses up the one question.
  asked_ = true;
  DialogQueue queue(settings_, waitingPlace_);
  if (!queue.held()) fail(kDialogCancelledCode, "%s", dialogCancelledMessage());
  DialogText text;
  text.title = kDialogTitle;
  text.description = description(keyName, note);
  text.prompt = dialogText(DialogPhrase::PinPrompt);
  // A member, so it outlasts this call along with the request's PIN; lockedAnswer covers just the
  // dialog's buffer and ends here.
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
      // Every program failed: said as such, not as the wrong PIN an empty one would give.
      printLog("No PIN dialog could be shown");
      fail(kNoDialogCode, "%s", noDialogMessage());
  }
}

std::shared_ptr<void> PinSource::pinPadNotice(const std::string& keyName) {
  if (!prepared_ || !dialogPossible(settings_)) return nullptr;
  auto queue = std::make_shared<DialogQueue>(settings_, waitingPlace_);
  if (!queue->held()) return nullptr;
  DialogText text;
  text.title = kDialogTitle;
  text.description = description(keyName, dialogText(DialogPhrase::EnterOnReader));
  auto dialog = std::make_shared<MessageDialog>(settings_, text);
  if (!dialog->shown()) return nullptr;
  // The turn is held as long as the message shows.
  return std::shared_ptr<void>(dialog.get(), [dialog, queue](void*) mutable {
    // The message goes before the turn, so the next dialog cannot come up beside it.
    dialog.reset();
    queue.reset();
  });
}

}  // namespace harbseal
