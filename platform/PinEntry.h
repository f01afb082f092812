#pragma once
// The user's own dialogs on the desktop, shown by a pinentry program (the one GnuPG
// uses: pinentry-gnome3, -qt, -gtk2, ...) spoken to in the Assuan protocol over its
// standard input and output. A small client of our own rather than libassuan: the
// agent needs six commands, a hard limit on how long the user may take (the program
// is killed after it), a minimal environment for the child and the answer read into
// locked memory, and libassuan's pipe client decides the child's environment and
// descriptors itself.
//
// One dialog at a time for the process: DialogTurn hands the desktop to one caller.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harbseal {

// When the user is asked for a PIN or password in a dialog (Pin.prompt).
enum class PinPrompt {
  Empty,   // when the request carries none
  Always,  // the request's own is ignored
  Never,   // never: requests answer as they always have
};

struct PinDialogSettings {
  PinPrompt prompt = PinPrompt::Empty;  // Pin.prompt: empty, always, never
  std::string program = "pinentry";     // Pin.program: a path, or a name looked up on PATH
  std::chrono::seconds timeout{60};     // Pin.timeout: how long the user has to answer
};

// Reads "empty", "always" or "never"; throws std::invalid_argument for anything else.
PinPrompt pinPromptNamed(const std::string& text);

// The texts of one dialog, plain (escaped for the protocol here).
struct DialogText {
  std::string title;
  std::string description;
  std::string prompt;  // the PIN field's label
  std::string ok;      // the buttons; empty: the program's own words
  std::string cancel;
};

enum class DialogResult {
  Answered,     // a PIN was given, or the user chose OK / Allow
  Refused,      // the user cancelled, or chose Cancel / Deny
  NoAnswer,     // no answer within the timeout: the program was ended
  NotShown,     // no graphical session, no program, or the program failed
};

// The dialog programs tried in turn, the first that shows its dialog asking: Pin.program,
// then those of kFallbackDialogPrograms, each found on PATH and executable, none twice
// (Debian's "pinentry" is a link to one of the others).
constexpr const char* kFallbackDialogPrograms[] = {"pinentry-gnome3", "pinentry-qt", "pinentry-gtk-2",
                                                   "pinentry-gtk2"};
std::vector<std::string> dialogPrograms(const PinDialogSettings& settings);

// A graphical session is there (DISPLAY or WAYLAND_DISPLAY set) and one of the dialog
// programs is found and executable.
bool dialogPossible(const PinDialogSettings& settings);
bool graphicalSession();

// Why the dialog program at `path` cannot show a dialog in this session, without
// showing one: it does not start or greet in the pinentry protocol, or it is
// pinentry-gnome3 and there is no session bus. Empty when nothing is known against it.
std::string dialogProgramProblem(const std::string& path);

// Asks for a PIN; on Answered, `pin` holds it. Its bytes pass only through locked,
// wiped buffers on the way.
DialogResult askPin(const PinDialogSettings& settings, const DialogText& text, std::string& pin);
// Asks the user to confirm (OK / Cancel, named by `text`).
DialogResult askConfirmation(const PinDialogSettings& settings, const DialogText& text);

class AssuanProcess;

// A message shown while something else happens (the PIN typed on a card reader's
// own keypad); the dialog is closed when the object goes.
class MessageDialog {
 public:
  MessageDialog(const PinDialogSettings& settings, const DialogText& text);
  ~MessageDialog();
  MessageDialog(const MessageDialog&) = delete;
  MessageDialog& operator=(const MessageDialog&) = delete;
  bool shown() const { return process_ != nullptr; }

 private:
  std::unique_ptr<AssuanProcess> process_;
};

// What a dialog asks: a PIN for a request under way goes before any question
// whether a new site may call, so that pages asking to be approved cannot keep the
// user's own work waiting.
enum class DialogKind { Pin, Approval };

// The desktop for one dialog at a time: the caller waits its turn, at most until
// `until`; an approval dialog also lets every waiting PIN dialog go first. A PIN
// dialog's wait does not count the time an approval dialog on screen has left
// (`shownFor` at most, the dialog timeout). owns() tells whether the turn was given.
class DialogTurn {
 public:
  DialogTurn(std::chrono::steady_clock::time_point until, DialogKind kind = DialogKind::Pin,
             std::chrono::seconds shownFor = std::chrono::seconds(0));
  ~DialogTurn();
  DialogTurn(const DialogTurn&) = delete;
  DialogTurn& operator=(const DialogTurn&) = delete;
  bool owns() const { return owns_; }

 private:
  bool owns_ = false;
};

}  // namespace harbseal
