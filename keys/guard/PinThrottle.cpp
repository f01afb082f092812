/*
 * Keeps, per caller or key, a count of wrong PINs, the attempts in flight and the time before
 * which no attempt is taken. An attempt enters through admit() or admitInTurn(), which raise the
 * in-flight count, and leaves through finish(), which lowers it, settles the count and the wait,
 * and wakes those waiting for a turn. One mutex guards the whole table. Waits run on the steady
 * clock while the saved record holds system clock times, so record() and restore() convert between
 * the two.
 */
#include "keys/guard/PinThrottle.h"

#include <algorithm>
#include <sstream>

namespace harbseal {
namespace {
// Rounds up, so a caller who waits the seconds told is not early: 1 ms left gives 1, 1001 ms gives
// 2.
int wholeSecondsUntil(PinThrottle::Clock::time_point when, PinThrottle::Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>((left + 999) / 1000);
}

long long wallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Key names hold paths, which may hold any byte: each line keeps its name in hex.
std::string toHex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 0xF]);
  }
  return hex;
}

bool fromHex(const std::string& hex, std::string& text) {
  if (hex.empty() || hex.size() % 2) return false;
  text.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (char c : hex.substr(i, 2)) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    text.push_back(static_cast<char>(value));
  }
  return true;
}

// More wrong PINs than this are read as this many: the wait is at its longest long before.
constexpr int kLongestCount = 1000;
}  // namespace

void PinThrottle::keepRecord(Saver save) {
  std::lock_guard<std::mutex> lock(mutex_);
  save_ = std::move(save);
}

void PinThrottle::restore(const std::string& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  const long long wallNow = wallMilliseconds();
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long failures = 0;
    long long waitUntil = 0;
    std::string hex;
    std::string key;
    if (!(fields >> failures >> waitUntil >> hex) || failures <= 0 || !fromHex(hex, key)) continue;
    State& state = states_[key];
    // The larger count and the later wait win, so a key already in the table is not eased by a
    // line read later.
    state.failures = std::max(state.failures, static_cast<int>(std::min<long long>(failures, kLongestCount)));
    // A system clock set back would stretch the wait: an end one hour ahead is cut to 30 s here.
    // An end of 0 or one already past gives no wait, yet the count stays.
    const long long left = std::min<long long>(waitUntil - wallNow, kMaxDelaySeconds * 1000LL);
    if (left > 0) state.notBefore = std::max(state.notBefore, now + std::chrono::milliseconds(left));
  }
}

std::string PinThrottle::record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recordLocked(Clock::now());
}

// The caller holds mutex_; finish() comes here with it already locked, and record() would lock it
// a second time.
std::string PinThrottle::recordLocked(Clock::time_point now) const {
  const long long wallNow = wallMilliseconds();
  std::string text;
  for (const auto& [key, state] : states_) {
    if (state.failures <= 0) continue;
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(state.notBefore - now).count();
    text += std::to_string(state.failures) + " " + std::to_string(left > 0 ? wallNow + left : 0) + " " + toHex(key) +
            "\n";
  }
  return text;
}

std::chrono::seconds PinThrottle::delayAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::seconds(0);
  // 3 wrong PINs give 1 s, 4 give 2, 5 give 4, 7 give 16, and 8 give 32, cut to 30.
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
  // With 1 wrong PIN a second attempt may run beside the first (1 + 1 = 2), but a third is refused
  // (1 + 2 = 3). With none on record there is no limit here, unlike in admitInTurn().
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
    // Looked up afresh each round: the wait below releases the mutex, and finish() may erase the
    // entry meanwhile.
    State& state = states_[key];
    if (now < state.notBefore) return {false, std::max(1, wholeSecondsUntil(state.notBefore, now))};
    // With no wrong PIN three attempts run together and a fourth waits; from two wrong PINs on,
    // one runs at a time.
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
  const int failuresBefore = state.failures;
  const Clock::time_point notBeforeBefore = state.notBefore;
  if (state.inFlight > 0) --state.inFlight;
  if (outcome == PinOutcome::Accepted) {
    state.failures = 0;
    state.notBefore = Clock::time_point{};
  } else if (outcome == PinOutcome::Refused) {
    ++state.failures;
    if (state.failures >= kFreeFailures) state.notBefore = std::max(state.notBefore, now + delayAfter(state.failures));
  }
  const bool changed = state.failures != failuresBefore || state.notBefore != notBeforeBefore;
  // Callers with nothing on record are forgotten, so the table stays small.
  if (state.failures == 0 && state.inFlight == 0) states_.erase(found);
  // The saver runs with mutex_ held, so it must not call back into this throttle.
  if (changed && save_) save_(recordLocked(now));
  // All are woken, since waiters for different keys share ended_ and a single wake could reach the
  // wrong key.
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
