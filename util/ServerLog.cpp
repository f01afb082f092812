#include "util/ServerLog.h"

#include <Poco/Message.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "util/LogText.h"

namespace harbseal {
namespace {

// The process id, read once and again in a child after fork (a daemon forks
// before it serves).
long gProcessId = 0;

long processId() {
  static const bool registered = [] {
    gProcessId = static_cast<long>(::getpid());
    pthread_atfork(nullptr, nullptr, [] { gProcessId = static_cast<long>(::getpid()); });
    return true;
  }();
  (void)registered;
  return gProcessId;
}

void logAt(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text) {
  if (!logger.is(priority)) return;
  // A message made by the logger's constructors asks for the process id; a copy
  // does not.
  static const Poco::Message prototype;
  Poco::Message message(prototype);
  message.setTime(Poco::Timestamp());
  message.setSource(logger.name());
  message.setText(escapeControls(text));
  message.setPriority(priority);
  message.setPid(processId());
  if (Poco::Thread* thread = Poco::Thread::current()) {
    message.setThread(thread->name());
    message.setTid(thread->id());
  }
  logger.log(message);
}

}  // namespace

void logInformation(Poco::Logger& logger, const std::string& text) {
  logAt(logger, Poco::Message::PRIO_INFORMATION, text);
}

void logError(Poco::Logger& logger, const std::string& text) { logAt(logger, Poco::Message::PRIO_ERROR, text); }

std::atomic<OutputObserver> gOutputObserver{nullptr};

void setOutputObserver(OutputObserver observer) { gOutputObserver = observer; }

namespace {

thread_local LogBatch* tBatch = nullptr;

bool sameFile(int a, int b) {
  struct stat first {}, second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Lines that could not be written whole (a full disk, a file size limit) since the last
// line that could; said in one line once writing works again.
std::mutex gWriteMutex;
unsigned long long gLostLines = 0;

// Writes the bytes whole, or takes back the part that was written and returns false,
// so that a log file never ends in half a line. What reached a pipe or a terminal
// cannot be taken back.
bool writeAllOrNothing(int fd, const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t written = ::write(fd, bytes + done, length - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      struct stat status {};
      if (done > 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
          static_cast<unsigned long long>(status.st_size) >= done) {
        if (::ftruncate(fd, status.st_size - static_cast<off_t>(done)) != 0) return false;
      }
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// The lines of a text that could not be written (a line cut short counts as one).
unsigned long long linesIn(const char* bytes, size_t length) {
  const auto lines = std::count(bytes, bytes + length, '\n');
  return lines > 0 ? static_cast<unsigned long long>(lines) : 1;
}

// Writes whole lines (one, or a request's batch of them) in one write, or none of
// them, counting those lost.
void writeNow(int fd, const char* bytes, size_t length) {
  size_t total = 0;
  {
    std::lock_guard<std::mutex> guard(gWriteMutex);
    if (gLostLines > 0) {
      const std::string notice =
          "harbseal: " + std::to_string(gLostLines) + " log lines were lost: the log could not be written\n";
      if (!writeAllOrNothing(fd, notice.data(), notice.size())) {
        gLostLines += linesIn(bytes, length);
        return;
      }
      total += notice.size();
      gLostLines = 0;
    }
    if (!writeAllOrNothing(fd, bytes, length)) {
      gLostLines += linesIn(bytes, length);
      length = 0;
    }
    total += length;
  }
  if (total > 0 && (fd == STDOUT_FILENO || fd == STDERR_FILENO))
    if (OutputObserver observer = gOutputObserver.load()) observer(total);
}

}  // namespace

LogBatch::LogBatch() : oneFile_(sameFile(STDOUT_FILENO, STDERR_FILENO)), outer_(tBatch) { tBatch = this; }

LogBatch::~LogBatch() {
  tBatch = outer_;
  flush();
}

void LogBatch::flush() {
  if (!out_.empty()) writeNow(STDOUT_FILENO, out_.data(), out_.size());
  if (!err_.empty()) writeNow(STDERR_FILENO, err_.data(), err_.size());
  out_.clear();
  err_.clear();
}

void LogBatch::flushCurrent() {
  if (tBatch) tBatch->flush();
}

bool LogBatch::keep(int fd, const char* bytes, size_t length) {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return false;
  std::string& kept = fd == STDOUT_FILENO || oneFile_ ? out_ : err_;
  kept.append(bytes, length);
  if (out_.size() + err_.size() > kMaxKept) flush();
  return true;
}

void writeWhole(int fd, const char* bytes, size_t length) {
  if (tBatch && tBatch->keep(fd, bytes, length)) return;
  writeNow(fd, bytes, length);
}

void LineChannel::log(const Poco::Message& message) {
  std::string line;
  line.reserve(message.getText().size() + 1);
  // Messages that did not come through logInformation or logError are escaped here.
  line += escapeControls(message.getText());
  line.push_back('\n');
  writeWhole(fd_, line.data(), line.size());
}

}  // namespace harbseal
