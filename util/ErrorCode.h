#pragma once
// The one error type of the service layer: an error code such as "EM0073".
//
// Deeper layers write a Chinese error line with reportMessage and then throw the
// code; the service handler's guarded step turns it into the answer.
#include <exception>
#include <string>

#include "util/Log.h"

namespace harbseal {

class ErrorCode : public std::exception {
 public:
  explicit ErrorCode(std::string code) : code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
};

// Throws the code without an error line.
[[noreturn]] inline void raise(const char* code) { throw ErrorCode(code); }

// Writes the error line, then throws the code.
template <typename... Args>
[[noreturn]] void fail(const char* code, const char* format, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    reportMessage("%s", format);
  } else {
    reportMessage(format, args...);
  }
  throw ErrorCode(code);
}

}  // namespace harbseal
