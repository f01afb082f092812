#pragma once
// How request lines and headers appear in the server log: secrets masked, each line
// cut to a bounded length so that a peer cannot flood the log with long headers.
#include <string>

namespace harbseal {

// Longest request or header line written to the log, in bytes.
constexpr size_t kMaxHeaderLogLine = 1024;

// The line cut to kMaxHeaderLogLine bytes (never inside a UTF-8 character).
std::string cutLogLine(const std::string& line);

// "name: value", with the value of a header that carries credentials (cookies,
// authorization) replaced by a mask, cut like cutLogLine.
std::string headerLogLine(const std::string& name, const std::string& value);

}  // namespace harbseal
