#include "platform/PinEntry.h"

#include <algorithm>
#include <condition_variable>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <algorithm>
#include <thread>
#include <vector>

#include "platform/ProcessSecrets.h"
#include "util/Log.h"

extern char** environ;

namespace harbseal {

using Clock = std::chrono::steady_clock;

namespace {

// Assuan lines are at most 1000 bytes; a longer line ends the dialog.
constexpr size_t kLineBuffer = 4096;
// The longest answer taken from a dialog (a card PIN buffer is 256 bytes).
constexpr size_t kLongestAnswer = 1024;
// Errors pinentry gives for Cancel in GETPIN and CONFIRM (GPG_ERR_CANCELED and
// GPG_ERR_NOT_CONFIRMED with the pinentry error source); the low 16 bits are the code.
constexpr unsigned long kCancelled = 99;
constexpr unsigned long kNotConfirmed = 114;
// How long a dialog the agent ends is given to go before it is killed.
constexpr std::chrono::milliseconds kEndGrace{300};

bool executable(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a folder, else the first executable
// file of that name on PATH. Empty when there is none.
std::string programPath(const std::string& program) {
  if (program.empty()) return std::string();
  if (program.find('/') != std::string::npos) return executable(program) ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty()) {
      const std::string candidate = folder + "/" + program;
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// What a dialog needs of the agent's environment, and nothing else: the display and
// its authority, the session bus (pinentry-gnome3 finds the desktop's prompter
// there) and the locale.
std::vector<std::string> dialogEnvironment() {
  static const char* const kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                       "XDG_RUNTIME_DIR", "LANG", "LANGUAGE"};
  std::vector<std::string> kept;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    bool wanted = name.rfind("LC_", 0) == 0;
    for (const char* keep : kNames) wanted = wanted || name == keep;
    if (wanted) kept.push_back(text);
  }
  return kept;
}

// Percent-escapes a text for an Assuan command argument.
std::string escaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writing to a program that has gone would raise SIGPIPE, whose default ends the
// agent: the signal is held back on this thread and a pending one is taken.
class HeldBrokenPipe {
 public:
  HeldBrokenPipe() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before_);
  }
  ~HeldBrokenPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&before_, SIGPIPE)) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const struct timespec now = {0, 0};
      sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t before_;
};

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PinPrompt pinPromptNamed(const std::string& text) {
  if (text == "empty") return PinPrompt::Empty;
  if (text == "always") return PinPrompt::Always;
  if (text == "never") return PinPrompt::Never;
  throw std::invalid_argument("Pin.prompt must be empty, always or never: " + text);
}

std::vector<std::string> dialogPrograms(const PinDialogSettings& settings) {
  std::vector<std::string> found;
  std::vector<std::string> seen;  // the files behind them: "pinentry" is a link to one of the others
  auto add = [&](const std::string& name) {
    const std::string path = programPath(name);
    if (path.empty()) return;
    char real[PATH_MAX];
    const std::string file = ::realpath(path.c_str(), real) ? std::string(real) : path;
    if (std::find(seen.begin(), seen.end(), file) != seen.end()) return;
    seen.push_back(file);
    found.push_back(path);
  };
  add(settings.program);
  for (const char* name : kFallbackDialogPrograms) add(name);
  return found;
}

bool graphicalSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

bool dialogPossible(const PinDialogSettings& settings) {
  return graphicalSession() && !dialogPrograms(settings).empty();
}

// One running pinentry and the pipes to it. Ended (and waited for) when destroyed.
class AssuanProcess {
 public:
  enum class Outcome { Ok, Error, TimedOut, Broken };
  struct Reply {
    Outcome outcome = Outcome::Broken;
    unsigned long error = 0;  // the low 16 bits of an ERR line's code
  };

  AssuanProcess(const std::string& path, Clock::time_point deadline) : deadline_(deadline) {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      throw std::runtime_error("pipe");
    }
    toChild_ = input[1];
    fromChild_ = output[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of the agent's (its sockets, its files) reaches the dialog.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<std::string> environment = dialogEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
      pid_ = -1;
      closeQuietly(toChild_);
      closeQuietly(fromChild_);
      throw std::runtime_error("the dialog program could not be started");
    }
  }

  ~AssuanProcess() {
    if (pid_ < 0) return;
    if (!ended_) {
      HeldBrokenPipe held;
      // A dialog still waiting for its answer is taken off the screen at once.
      if (!timedOut_) sendLine("BYE");
    }
    closeQuietly(toChild_);
    closeQuietly(fromChild_);
    if (!reaped(kEndGrace)) {
      ::kill(pid_, SIGTERM);
      if (!reaped(kEndGrace)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  AssuanProcess(const AssuanProcess&) = delete;
  AssuanProcess& operator=(const AssuanProcess&) = delete;

  // Ends the program now: the user did not answer in time.
  void end() {
    timedOut_ = true;
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  // Sends one command and reads its reply; the data lines go into `data` when given.
  Reply command(const std::string& line, std::string* data = nullptr) {
    {
      HeldBrokenPipe held;
      if (!sendLine(line)) return Reply{};
    }
    return readReply(data);
  }

  // Sends a command without waiting for its reply (the reply comes when the user
  // closes the dialog).
  bool send(const std::string& line) {
    HeldBrokenPipe held;
    return sendLine(line);
  }

  // The greeting the program sends when it starts.
  Reply greeting() { return readReply(nullptr); }

 private:
  bool sendLine(const std::string& line) {
    std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(toChild_, text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one line into `line_` (without its newline); false on end, error or timeout.
  bool readLine(size_t& length, Reply& failure) {
    length = 0;
    for (;;) {
      for (size_t i = 0; i < buffered_; ++i) {
        if (line_.data()[i] != '\n') continue;
        length = i;
        return true;
      }
      if (buffered_ >= line_.size()) {
        failure.outcome = Outcome::Broken;
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        failure.outcome = Outcome::TimedOut;
        return false;
      }
      struct pollfd ready = {fromChild_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (polled < 0 && errno != EINTR) {
        failure.outcome = Outcome::Broken;
        return false;
      }
      if (polled <= 0) continue;
      const ssize_t n = ::read(fromChild_, line_.data() + buffered_, line_.size() - buffered_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure.outcome = Outcome::Broken;
        return false;
      }
      buffered_ += static_cast<size_t>(n);
    }
  }

  // Drops the first `length` bytes and the newline after them from the buffer.
  void consume(size_t length) {
    const size_t used = length + 1;
    std::memmove(line_.data(), line_.data() + used, buffered_ - used);
    OPENSSL_cleanse(line_.data() + buffered_ - used, used);
    buffered_ -= used;
  }

  Reply readReply(std::string* data) {
    Reply reply;
    for (;;) {
      size_t length = 0;
      if (!readLine(length, reply)) {
        if (reply.outcome == Outcome::TimedOut) end();
        ended_ = reply.outcome == Outcome::Broken;
        return reply;
      }
      const char* text = line_.data();
      if (length >= 2 && text[0] == 'O' && text[1] == 'K' && (length == 2 || text[2] == ' ')) {
        consume(length);
        reply.outcome = Outcome::Ok;
        return reply;
      }
      if (length >= 3 && std::strncmp(text, "ERR", 3) == 0 && (length == 3 || text[3] == ' ')) {
        reply.outcome = Outcome::Error;
        reply.error = length > 4 ? std::strtoul(text + 4, nullptr, 10) & 0xFFFF : 0;
        consume(length);
        return reply;
      }
      if (length >= 2 && text[0] == 'D' && text[1] == ' ') {
        if (data && !appendDecoded(text + 2, length - 2, *data)) {
          consume(length);
          reply.outcome = Outcome::Broken;
          return reply;
        }
      } else if (length >= 7 && std::strncmp(text, "INQUIRE", 7) == 0) {
        // Nothing is offered to a program that asks for more.
        consume(length);
        HeldBrokenPipe held;
        if (!sendLine("END")) return reply;
        continue;
      }
      // Status ("S ...") and comment ("# ...") lines are passed over.
      consume(length);
    }
  }

  // Appends the percent-decoded data of a D line; false when the answer grows too long.
  bool appendDecoded(const char* text, size_t length, std::string& data) {
    for (size_t i = 0; i < length; ++i) {
      char c = text[i];
      if (c == '%' && i + 2 < length && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
        c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
      }
      if (data.size() >= data.capacity() || data.size() >= kLongestAnswer) return false;
      data.push_back(c);
    }
    return true;
  }

  bool reaped(std::chrono::milliseconds within) {
    const Clock::time_point until = Clock::now() + within;
    for (;;) {
      const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Clock::time_point deadline_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool ended_ = false;
  bool timedOut_ = false;
  LockedBuffer line_{kLineBuffer};
  size_t buffered_ = 0;
};

namespace {

using Outcome = AssuanProcess::Outcome;

DialogResult resultOf(const AssuanProcess::Reply& reply) {
  switch (reply.outcome) {
    case Outcome::Ok: return DialogResult::Answered;
    case Outcome::TimedOut: return DialogResult::NoAnswer;
    case Outcome::Error:
      return reply.error == kCancelled || reply.error == kNotConfirmed ? DialogResult::Refused : DialogResult::NotShown;
    case Outcome::Broken: break;
  }
  return DialogResult::NotShown;
}

// Starts the program at `path` and sets the dialog's texts. Null when the program
// cannot be started or does not speak the protocol.
std::unique_ptr<AssuanProcess> startDialog(const std::string& path, const DialogText& text,
                                           Clock::time_point deadline, AssuanProcess::Reply& failure) {
  if (path.empty() || !graphicalSession()) return nullptr;
  std::unique_ptr<AssuanProcess> process;
  try {
    process = std::make_unique<AssuanProcess>(path, deadline);
  } catch (const std::exception&) {
    return nullptr;
  }
  failure = process->greeting();
  if (failure.outcome != Outcome::Ok) return nullptr;
  const std::pair<const char*, const std::string*> texts[] = {
      {"SETTITLE", &text.title}, {"SETDESC", &text.description}, {"SETPROMPT", &text.prompt},
      {"SETOK", &text.ok},       {"SETCANCEL", &text.cancel}};
  for (const auto& [command, value] : texts) {
    if (value->empty()) continue;
    failure = process->command(std::string(command) + " " + escaped(*value));
    if (failure.outcome != Outcome::Ok) return nullptr;
  }
  return process;
}

// Asks with each dialog program in turn until one shows its dialog: a program that
// cannot show one (pinentry-gnome3 without a session bus answers GETPIN with an
// error at once) gives its turn to the next. The user's time is one for them all.
DialogResult askInTurn(const PinDialogSettings& settings, const DialogText& text, const std::string& command,
                       std::string* answer) {
  const Clock::time_point deadline = Clock::now() + settings.timeout;
  for (const std::string& path : dialogPrograms(settings)) {
    AssuanProcess::Reply reply;
    std::unique_ptr<AssuanProcess> process = startDialog(path, text, deadline, reply);
    if (!process) {
      if (reply.outcome == Outcome::TimedOut) return DialogResult::NoAnswer;
      printLog("The dialog program %s could not be started", path.c_str());
      continue;
    }
    const DialogResult result = resultOf(process->command(command, answer));
    if (result != DialogResult::NotShown) return result;
    printLog("The dialog program %s could not show its dialog", path.c_str());
    if (answer) answer->clear();
  }
  return DialogResult::NotShown;
}

}  // namespace

std::string dialogProgramProblem(const std::string& path) {
  char real[PATH_MAX];
  const std::string file = ::realpath(path.c_str(), real) ? std::string(real) : path;
  if (file.find("gnome3") != std::string::npos) {
    // It asks the desktop's prompter over the session bus, and shows nothing without one.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status;
    const bool userBus = runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0;
    if (!(bus && *bus) && !userBus) return "needs a session bus (DBUS_SESSION_BUS_ADDRESS), which this session lacks";
  }
  try {
    AssuanProcess process(path, Clock::now() + std::chrono::seconds(10));
    if (process.greeting().outcome != Outcome::Ok) return "does not answer as a pinentry program";
  } catch (const std::exception&) {
    return "cannot be started";
  }
  return std::string();
}

DialogResult askPin(const PinDialogSettings& settings, const DialogText& text, std::string& pin) {
  // The answer is decoded into locked memory and copied out only when it is whole.
  std::string answer;
  LockedText lockedAnswer(answer, kLongestAnswer);
  const DialogResult result = askInTurn(settings, text, "GETPIN", &answer);
  if (result == DialogResult::Answered) pin.assign(answer);
  return result;
}

DialogResult askConfirmation(const PinDialogSettings& settings, const DialogText& text) {
  return askInTurn(settings, text, "CONFIRM", nullptr);
}

MessageDialog::MessageDialog(const PinDialogSettings& settings, const DialogText& text) {
  const std::vector<std::string> programs = dialogPrograms(settings);
  if (programs.empty()) return;
  AssuanProcess::Reply reply;
  process_ = startDialog(programs.front(), text, Clock::now() + settings.timeout, reply);
  if (process_ && !process_->send("MESSAGE")) process_.reset();
}

MessageDialog::~MessageDialog() = default;

namespace {

// Who has the desktop and who waits for it, for the whole process.
struct Desktop {
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false;
  bool approvalShown = false;
  Clock::time_point approvalEnds;
  int pinsWaiting = 0;
};

Desktop& desktop() {
  // Never destroyed: serving threads may still end their requests at exit.
  static Desktop* shared = new Desktop;
  return *shared;
}

}  // namespace

DialogTurn::DialogTurn(Clock::time_point until, DialogKind kind, std::chrono::seconds shownFor) {
  Desktop& d = desktop();
  std::unique_lock<std::mutex> lock(d.mutex);
  if (kind == DialogKind::Pin) {
    const Clock::duration patience = until - Clock::now();
    ++d.pinsWaiting;
    while (d.busy) {
      const Clock::time_point deadline = d.approvalShown ? std::max(until, d.approvalEnds + patience) : until;
      if (d.changed.wait_until(lock, deadline) == std::cv_status::timeout && d.busy &&
          Clock::now() >= (d.approvalShown ? std::max(until, d.approvalEnds + patience) : until))
        break;
    }
    --d.pinsWaiting;
  } else {
    while (d.busy || d.pinsWaiting > 0) {
      if (d.changed.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) break;
    }
  }
  if (d.busy || (kind == DialogKind::Approval && d.pinsWaiting > 0)) {
    // No turn: a waiting approval may go now that this PIN dialog gave up.
    d.changed.notify_all();
    return;
  }
  d.busy = true;
  d.approvalShown = kind == DialogKind::Approval;
  d.approvalEnds = Clock::now() + shownFor;
  owns_ = true;
}

DialogTurn::~DialogTurn() {
  if (!owns_) return;
  Desktop& d = desktop();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.busy = false;
    d.approvalShown = false;
  }
  d.changed.notify_all();
}

}  // namespace harbseal
