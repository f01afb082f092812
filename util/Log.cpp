#include "util/Log.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "util/LogText.h"
#include "util/ServerLog.h"

namespace harbseal {
namespace {

std::string vformatLine(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return std::string();
  size_t length = std::min(static_cast<size_t>(needed), kMaxLogLine);
  std::string line(length + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, args);
  line.resize(length);
  return line;
}

// One write call per line and no other system call: lines of concurrent requests
// interleave only whole, and every line is out as soon as it is written, so there
// is nothing left to flush.
void writeOut(const std::string& text) {
  // Whatever other code left in the standard output buffer goes first, so that
  // lines keep their order.
  if (__fpending(stdout) > 0) std::fflush(stdout);
  writeWhole(STDOUT_FILENO, text.data(), text.size());
}

// Values from callers may hold line ends or terminal escapes: written escaped.
void writeLine(const std::string& line) {
  std::string out = escapeControls(line);
  out.push_back('\n');
  writeOut(out);
}

}  // namespace

std::string formatLine(const char* format, ...) {
  if (!format) return std::string();
  va_list args;
  va_start(args, format);
  std::string line = vformatLine(format, args);
  va_end(args);
  return line;
}

void printLog(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  std::string line = vformatLine(format, args);
  va_end(args);
  writeLine(line);
}

void printLogNoFlush(const char* format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  std::string line = vformatLine(format, args);
  va_end(args);
  writeLine(line);
}

std::string reportMessage(const char* format, ...) {
  if (!format) return std::string();
  va_list args;
  va_start(args, format);
  std::string line = vformatLine(format, args);
  va_end(args);
  writeLine(line);
  return line;
}

void hexDump(const unsigned char* bytes, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(length > 0 ? length : 0) * 6 + 16);
  char item[16];
  for (int i = 0; i < length; ++i) {
    if (i % 8 == 0) {
      std::snprintf(item, sizeof item, "\n%04x: ", i);
      out += item;
    }
    std::snprintf(item, sizeof item, "0x%c%c, ", kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0x0F]);
    out += item;
  }
  out.push_back('\n');
  writeOut(out);
}

void hexLine(const unsigned char* bytes, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  out.push_back('\n');
  writeOut(out);
}

void taggedDump(const char* tag, const unsigned char* bytes, int length) {
  const std::string dashes(36, '-');
  printLogNoFlush("%s", std::string(37, '=').c_str());
  printLogNoFlush(">>>>>[len=%d] tag=[%s]", length, tag ? tag : "");
  printLogNoFlush("%s", dashes.c_str());
  hexDump(bytes, length);
  printLogNoFlush("%s", dashes.c_str());
  hexLine(bytes, length);
  printLogNoFlush("%s", dashes.c_str());
}

}  // namespace harbseal
