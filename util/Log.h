#pragma once
// Console trace and error lines, and hex dumps of buffers.
//
// Trace lines go straight to standard output, each with one write call of the whole
// line as soon as it is formatted (so printLog and printLogNoFlush write alike: there
// is no buffer left to flush). An error line (reportMessage) is a trace line that an
// error answer also carries: the caller keeps the returned line in the failure it
// raises (util/ErrorCode.h), so the line travels with the failure to the request.
#include <string>

#define HARBSEAL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace harbseal {

// Longest formatted line; longer lines are cut to this many bytes.
constexpr size_t kMaxLogLine = 409599;

void printLog(const char* format, ...) HARBSEAL_PRINTF(1, 2);
void printLogNoFlush(const char* format, ...) HARBSEAL_PRINTF(1, 2);
// Writes the error line to the trace and gives it back for the failure that carries it.
std::string reportMessage(const char* format, ...) HARBSEAL_PRINTF(1, 2);

void hexDump(const unsigned char* bytes, int length);
void hexLine(const unsigned char* bytes, int length);
void taggedDump(const char* tag, const unsigned char* bytes, int length);

// Formats like printf into a string, cut to kMaxLogLine bytes.
std::string formatLine(const char* format, ...) HARBSEAL_PRINTF(1, 2);

}  // namespace harbseal
