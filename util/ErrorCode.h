#pragma once
// The one failure type: an error code such as "EM0073", the error lines written where
// the failure was found, and the library's own result where there is one. A failure
// found by a request check or answered as a step's carries the answer's own message
// too, which is no trace line and comes before the error lines in the answer.
//
// A failure is raised where it is found, carrying its lines; callers that add to it
// (a file that cannot be opened inside a user's certificate read) raise a new one with
// the lines it carried. A failure without a code (a library or module call refused)
// is answered by the step it happens in with that step's fixed code and message.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "util/Log.h"

namespace harbseal {

class ErrorCode : public std::exception {
 public:
  explicit ErrorCode(std::string code, std::string line = std::string()) : code_(std::move(code)) {
    if (!line.empty()) lines_.push_back(std::move(line));
  }
  ErrorCode(std::string code, std::vector<std::string> lines) : code_(std::move(code)), lines_(std::move(lines)) {}

  // A failure answered with its own message (a request check's, a step's): the
  // message leads the answer's messages; `lines` are error lines found with it.
  static ErrorCode withMessage(std::string code, std::string message, std::vector<std::string> lines = {}) {
    ErrorCode failure(std::move(code), std::move(lines));
    failure.message_ = std::move(message);
    return failure;
  }

  // A failure without a code of its own: `what` says what failed, for the trace.
  static ErrorCode uncoded(std::string what, uint32_t result = 0, std::vector<std::string> lines = {}) {
    ErrorCode failure(std::string(), std::move(lines));
    failure.what_ = std::move(what);
    failure.result_ = result;
    return failure;
  }

  // Empty for a failure that the step's code and message answer.
  const std::string& code() const noexcept { return code_; }
  bool hasCode() const noexcept { return !code_.empty(); }
  // The answer's own message; empty for most failures, which have error lines only.
  const std::string& message() const noexcept { return message_; }
  // The error lines written where the failure was found, in the order written.
  const std::vector<std::string>& lines() const noexcept { return lines_; }
  // The library's or module's own result; 0 when there is none.
  uint32_t result() const noexcept { return result_; }
  const char* what() const noexcept override { return hasCode() ? code_.c_str() : what_.c_str(); }

 private:
  std::string code_;
  std::string message_;
  std::vector<std::string> lines_;
  std::string what_;
  uint32_t result_ = 0;
};

// The error lines of the failure being handled (inside a catch block); none when it
// is not an ErrorCode.
inline std::vector<std::string> caughtLines() {
  try {
    throw;
  } catch (const ErrorCode& failure) {
    return failure.lines();
  } catch (...) {
    return {};
  }
}

// The failure being handled (inside a catch block) when it has a code; otherwise
// `code` with `message`, keeping the lines of a failure without a code.
inline ErrorCode caughtFailure(const char* code, const char* message) {
  try {
    throw;
  } catch (const ErrorCode& failure) {
    if (failure.hasCode()) return failure;
    return ErrorCode::withMessage(code, message, failure.lines());
  } catch (...) {
    return ErrorCode::withMessage(code, message);
  }
}

// Throws the code without an error line.
[[noreturn]] inline void raise(const char* code) { throw ErrorCode(code); }

// Writes the error line, then throws the code with the lines `earlier` that the
// failure found before it, and then this line.
template <typename... Args>
[[noreturn]] void failAfter(std::vector<std::string> earlier, const char* code, const char* format, Args... args) {
  std::string line;
  if constexpr (sizeof...(Args) == 0) {
    line = format;
  } else {
    line = formatLine(format, args...);
  }
  reportMessage("%s", line.c_str());
  earlier.push_back(std::move(line));
  throw ErrorCode(code, std::move(earlier));
}

// Writes the error line, then throws the code with it.
template <typename... Args>
[[noreturn]] void fail(const char* code, const char* format, Args... args) {
  failAfter({}, code, format, args...);
}

}  // namespace harbseal
