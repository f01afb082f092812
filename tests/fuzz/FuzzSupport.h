#pragma once
// Shared set-up of the fuzz targets: the console log goes to /dev/null (libFuzzer
// reports on standard error), and each input starts with no error lines, as each
// request does.
#include <cstdio>
#include <string>

#include "util/Log.h"

namespace harbseal::fuzz {

inline void silenceConsole() { std::freopen("/dev/null", "w", stdout); }

// The input as a string.
inline std::string input(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace harbseal::fuzz
