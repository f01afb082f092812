#pragma once
// Console trace and error lines, and hex dumps of buffers.
//
// Trace lines go straight to standard output, each with one write call of the whole
// line as soon as it is formatted (so printLog and printLogNoFlush write alike: there
// is no buffer left to flush). Error lines (reportMessage) are also collected in the
// error-line list of the request being served on the calling thread, so that an error
// answer can carry them: the request owns that list and binds it while it is served.
#include <string>
#include <vector>

#define HARBSEAL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace harbseal {

// Longest formatted line; longer lines are cut to this many bytes.
constexpr size_t kMaxLogLine = 409599;

void printLog(const char* format, ...) HARBSEAL_PRINTF(1, 2);
void printLogNoFlush(const char* format, ...) HARBSEAL_PRINTF(1, 2);
void reportMessage(const char* format, ...) HARBSEAL_PRINTF(1, 2);

// The error-line list of the request being served on this thread: the list bound
// last, or, where none is bound (a program or test calling code directly), a list
// of the thread's own.
std::vector<std::string>& requestErrorLines();
void clearRequestErrorLines();

// Binds a request's error-line list to the calling thread for the binding's
// lifetime; the list bound before comes back when it ends.
class ErrorLineBinding {
 public:
  explicit ErrorLineBinding(std::vector<std::string>& lines);
  ~ErrorLineBinding();
  ErrorLineBinding(const ErrorLineBinding&) = delete;
  ErrorLineBinding& operator=(const ErrorLineBinding&) = delete;

 private:
  std::vector<std::string>* previous_;
};

// Runs `step`; when it fails, the error lines it wrote are dropped, for a failure
// that a later step reports itself, once. The failure passes on.
template <typename Step>
void withoutErrorLinesOnFailure(Step&& step) {
  const size_t before = requestErrorLines().size();
  try {
    step();
  } catch (...) {
    requestErrorLines().resize(before);
    throw;
  }
}

void hexDump(const unsigned char* bytes, int length);
void hexLine(const unsigned char* bytes, int length);
void taggedDump(const char* tag, const unsigned char* bytes, int length);

// Formats like printf into a string, cut to kMaxLogLine bytes.
std::string formatLine(const char* format, ...) HARBSEAL_PRINTF(1, 2);

}  // namespace harbseal
