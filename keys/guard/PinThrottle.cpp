#include "keys/guard/PinThrottle.h"

#include <algorithm>

namespace harbseal {
namespace {
int wholeSecondsUntil(PinThrottle::Clock::time_point when, PinThrottle::Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>((left + 999) / 1000);
}
}  // namespace

std::chrono::seconds PinThrottle::delayAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::seconds(0);
  const int doublings = std::min(failures - kFreeFailures, 5);  // 2^5 = 32 is past the cap
  return std::chrono::seconds(std::min(1 << doublings, kMaxDelaySeconds));
}

PinThrottle::Decision PinThrottle::admit(const std::string& caller, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = states_[caller];
  if (now < state.notBefore) return {false, std::max(1, wholeSecondsUntil(state.notBefore, now))};
  // Attempts still running count as possible failures: once the caller has a wrong
  // PIN on record, no more than the free attempts may be under way, and past them
  // only one at a time.
  const int possible = state.failures + state.inFlight;
  if (state.failures > 0 && state.inFlight > 0 && possible >= kFreeFailures)
    return {false, std::max(1, static_cast<int>(delayAfter(possible).count()))};
  ++state.inFlight;
  return {true, 0};
}

PinThrottle::Decision PinThrottle::admitInTurn(const std::string& key, std::chrono::milliseconds longest) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point giveUp = Clock::now() + longest;
  for (;;) {
    const Clock::time_point now = Clock::now();
    State& state = states_[key];
    if (now < state.notBefore) return {false, std::max(1, wholeSecondsUntil(state.notBefore, now))};
    if (state.inFlight == 0 || state.failures + state.inFlight < kFreeFailures) {
      ++state.inFlight;
      return {true, 0};
    }
    const int possible = state.failures + state.inFlight;
    if (ended_.wait_until(lock, giveUp) == std::cv_status::timeout && Clock::now() >= giveUp) {
      auto found = states_.find(key);
      if (found != states_.end() && found->second.failures == 0 && found->second.inFlight == 0) states_.erase(found);
      return {false, std::max(1, static_cast<int>(delayAfter(possible).count()))};
    }
  }
}

void PinThrottle::finish(const std::string& caller, PinOutcome outcome, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = states_.find(caller);
  if (found == states_.end()) return;
  State& state = found->second;
  if (state.inFlight > 0) --state.inFlight;
  if (outcome == PinOutcome::Accepted) {
    state.failures = 0;
    state.notBefore = Clock::time_point{};
  } else if (outcome == PinOutcome::Refused) {
    ++state.failures;
    if (state.failures >= kFreeFailures) state.notBefore = std::max(state.notBefore, now + delayAfter(state.failures));
  }
  // Callers with nothing on record are forgotten, so the table stays small.
  if (state.failures == 0 && state.inFlight == 0) states_.erase(found);
  ended_.notify_all();
}

PinThrottle& pinThrottle() {
  // Never destroyed: serving threads may still end their requests at exit.
  static PinThrottle* throttle = new PinThrottle;
  return *throttle;
}

PinThrottle& keyPinThrottle() {
  static PinThrottle* throttle = new PinThrottle;
  return *throttle;
}

}  // namespace harbseal
