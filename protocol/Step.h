#pragma once

namespace harbseal {

// A guarded step's fixed code and message, used for failures that carry no code.
struct Step {
  const char* code;
  const char* message;
};

}  // namespace harbseal
