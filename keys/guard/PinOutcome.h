#pragma once
// What became of a request's PIN: noted by the token that checks it, read by the PIN
// throttle when the request ends.

namespace harbseal {

enum class PinOutcome { NotTried, Accepted, Refused };

// The PIN tries of one request. A refusal outweighs an acceptance (two files opened
// with the same PIN, one of them refusing it).
class PinTries {
 public:
  void accepted() {
    if (outcome_ == PinOutcome::NotTried) outcome_ = PinOutcome::Accepted;
  }
  void refused() { outcome_ = PinOutcome::Refused; }
  PinOutcome outcome() const { return outcome_; }

 private:
  PinOutcome outcome_ = PinOutcome::NotTried;
};

}  // namespace harbseal
