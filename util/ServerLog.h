#pragma once
// Server events (requests, handshakes, handler names, answers) through the
// application's logger, and the channel that writes them by default.
//
// Each line costs one write call and nothing more: the logger's usual entry points
// ask the kernel for the process id on every message, so messages are made here
// from a copy that holds the process id, read once.
#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <string>

namespace harbseal {

void logInformation(Poco::Logger& logger, const std::string& text);
void logError(Poco::Logger& logger, const std::string& text);

// Writes each message's text and a line end to a file descriptor with one write
// call, so that lines of concurrent requests never mix and no line is cut in two.
class LineChannel : public Poco::Channel {
 public:
  explicit LineChannel(int fd) : fd_(fd) {}
  void log(const Poco::Message& message) override;

 private:
  int fd_;
};

// Writes `bytes` to `fd` whole, resuming after a signal or a short write. Bytes that
// cannot all be written (a full disk) are not written at all: the part that was is
// taken back from a file. Such lost writes are counted, and the next write that
// succeeds is preceded by one line saying how many were lost.
void writeWhole(int fd, const char* bytes, size_t length);

// While one lives on a thread, the log lines that thread writes to standard output
// and standard error are kept and written in one write (one per stream when the two
// lead to different files) when the answer goes out (flushCurrent) and when it
// ends, so that a busy agent makes few writes and requests' traces never interleave.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Writes what is kept so far.
  void flush();
  // Writes what the thread's batch holds, if it has one: before an answer goes
  // out, so that whoever reads the answer finds the trace that led to it.
  static void flushCurrent();
  // Called by writeWhole: true when the bytes were kept.
  bool keep(int fd, const char* bytes, size_t length);

 private:
  // A trace longer than this is written before the batch ends.
  static constexpr size_t kMaxKept = 256 * 1024;
  bool oneFile_ = false;  // standard output and error lead to the same file
  std::string out_;       // standard output's lines (all lines when oneFile_)
  std::string err_;
  LogBatch* outer_ = nullptr;
};

// Told the size of each write to standard output or standard error, after it (the
// daemon's log file counts them to rotate). Null: nobody.
using OutputObserver = void (*)(size_t bytes);
void setOutputObserver(OutputObserver observer);

}  // namespace harbseal
