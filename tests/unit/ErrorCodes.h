#pragma once
// The error code a piece of code throws, for tests that compare codes.
#include <exception>
#include <functional>
#include <string>

#include "util/ErrorCode.h"

namespace testcodes {

// The code `body` throws: "" when it throws nothing, "not a code" for any other
// exception.
inline std::string codeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const harbseal::ErrorCode& error) {
    return error.code();
  } catch (const std::exception&) {
    return "not a code";
  }
  return "";
}

}  // namespace testcodes
