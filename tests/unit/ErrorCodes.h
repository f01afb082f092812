#pragma once
// The failure a piece of code raises, for tests that compare codes and error lines.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/ErrorCode.h"

namespace testcodes {

// The code `body` throws: "" when it throws nothing, "not a code" for a failure
// without a code or any other exception.
inline std::string codeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const harbseal::ErrorCode& error) {
    return error.hasCode() ? error.code() : "not a code";
  } catch (const std::exception&) {
    return "not a code";
  }
  return "";
}

// The failure `body` raises, with its code and error lines; none when it raises none.
inline std::optional<harbseal::ErrorCode> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const harbseal::ErrorCode& error) {
    return error;
  }
  return std::nullopt;
}

using Lines = std::vector<std::string>;

}  // namespace testcodes
