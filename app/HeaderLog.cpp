/*
 * Turns request text into log lines of bounded length, replacing the value of a credential header
 * with a mask before the cut.
 */
#include "app/HeaderLog.h"

#include <Poco/String.h>

namespace harbseal {
namespace {

const char* const kCredentialHeaders[] = {"Cookie", "Set-Cookie", "Authorization", "Proxy-Authorization"};
const char kMask[] = "***";

bool carriesCredentials(const std::string& name) {
  for (const char* header : kCredentialHeaders)
    if (Poco::icompare(name, header) == 0) return true;
  return false;
}

}  // namespace

std::string cutLogLine(const std::string& line) {
  if (line.size() <= kMaxHeaderLogLine) return line;
  // The line is longer than the limit here, so it has a byte at `end`: if a two-byte character
  // fills bytes 1023 and 1024, the cut moves back to 1023.
  size_t end = kMaxHeaderLogLine;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

std::string headerLogLine(const std::string& name, const std::string& value) {
  return cutLogLine(name + ": " + (carriesCredentials(name) ? std::string(kMask) : value));
}

}  // namespace harbseal
