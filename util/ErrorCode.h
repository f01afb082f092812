#pragma once
// The one error type of the service layer: an error code such as "EM0073".
//
// Deeper layers write a Chinese error line with reportMessage and then throw the
// code; the service handler's guarded step turns it into the answer.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "util/Log.h"

namespace harbseal {

class ErrorCode : public std::exception {
 public:
  explicit ErrorCode(std::string code, std::string line = std::string())
      : code_(std::move(code)), line_(std::move(line)) {}
  const std::string& code() const noexcept { return code_; }
  // The error line written where the failure was found; empty when there was none.
  const std::string& line() const noexcept { return line_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
  std::string line_;
};

// A failure that carries no code of its own (a library or module call refused): the
// guarded step it happens in answers with the step's fixed code and message.
// It keeps the library's own result for the trace and for tests.
class StepFailure : public std::runtime_error {
 public:
  explicit StepFailure(const std::string& what, uint32_t result = 0)
      : std::runtime_error(what), result_(result) {}
  uint32_t result() const noexcept { return result_; }

 private:
  uint32_t result_;
};

// Throws the code without an error line.
[[noreturn]] inline void raise(const char* code) { throw ErrorCode(code); }

// Writes the error line, then throws the code with it.
template <typename... Args>
[[noreturn]] void fail(const char* code, const char* format, Args... args) {
  std::string line;
  if constexpr (sizeof...(Args) == 0) {
    line = format;
  } else {
    line = formatLine(format, args...);
  }
  reportMessage("%s", line.c_str());
  throw ErrorCode(code, line);
}

}  // namespace harbseal
