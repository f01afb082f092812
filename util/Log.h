#pragma once
// Console trace and error lines, and hex dumps of buffers.
//
// Trace lines go straight to standard output, each with one write call of the whole
// line as soon as it is formatted (so printLog and printLogNoFlush write alike: there
// is no buffer left to flush). Error lines (reportMessage) are also collected in the
// error-line list of the request served on the calling thread, so that an error
// answer can carry them.
#include <string>
#include <vector>

#define HARBSEAL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace harbseal {

// Longest formatted line; longer lines are cut to this many bytes.
constexpr size_t kMaxLogLine = 409599;

void printLog(const char* format, ...) HARBSEAL_PRINTF(1, 2);
void printLogNoFlush(const char* format, ...) HARBSEAL_PRINTF(1, 2);
void reportMessage(const char* format, ...) HARBSEAL_PRINTF(1, 2);

// The error lines collected on this thread since the current request began.
std::vector<std::string>& requestErrorLines();
void clearRequestErrorLines();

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
