#pragma once
// Slows down PIN guessing. After kFreeFailures wrong PINs or passwords in a row from
// one caller (a page's origin; local programs are one caller), each further attempt
// must wait 1, 2, 4, ... seconds (at most kMaxDelaySeconds) after the last wrong one;
// a right PIN starts the count again. A request that comes too early is refused at
// once, before any file or card is touched: no serving thread ever sleeps for it.
//
// The token notes what became of a PIN in the request's PIN tries; the channel asks
// the throttle before the service runs and reports the outcome after it. The same
// throttle counts the attempts against each key (KeyPinAttempt.h), which is why it
// lives below the key backends and the protocol alike.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "keys/guard/PinOutcome.h"

namespace harbseal {

// The answer to an attempt that must wait, by caller or by key: "EH0002" with the
// seconds left.
constexpr const char* kPinWaitCode = "EH0002";
inline std::string pinWaitMessage(int seconds) {
  return "密碼錯誤次數過多，請於 " + std::to_string(seconds) + " 秒後再試";
}

class PinThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 3;
  static constexpr int kMaxDelaySeconds = 30;

  struct Decision {
    bool admitted;
    int secondsLeft;  // when refused: whole seconds until an attempt is taken again
  };

  // Asks whether `caller` may try a PIN now; an admitted attempt must be followed by
  // finish(). While a caller has wrong PINs on record, attempts beyond the free ones
  // are taken one at a time, so parallel requests cannot try many PINs at once.
  Decision admit(const std::string& caller, Clock::time_point now);
  void finish(const std::string& caller, PinOutcome outcome, Clock::time_point now);

  // For the attempts against one key, from every caller together: attempts in
  // flight count as wrong ones until they end, so no more run at once than would be
  // allowed one after another. An attempt that only has to wait for those to end
  // waits (at most `longest`); one that falls in the wait after wrong PINs is
  // refused at once.
  Decision admitInTurn(const std::string& key, std::chrono::milliseconds longest);

  // The wait after the given number of consecutive wrong PINs (zero below the free ones).
  static std::chrono::seconds delayAfter(int failures);

  // Keeps the wrong PINs on record and their waits across a restart, however the
  // agent ended: `save` is given the whole record (record()) each time a count or a
  // wait changes, while the change is made, so saves come in order. A right PIN for a
  // key with nothing on record changes nothing and costs no save.
  using Saver = std::function<void(const std::string& record)>;
  void keepRecord(Saver save);
  // Takes up a record an earlier run saved: each key's wrong PINs, and its wait as far
  // as it still runs (never more than kMaxDelaySeconds from now, whatever the clock
  // did meanwhile). Lines it cannot read are passed over.
  void restore(const std::string& record);
  // One line per key with wrong PINs on record: the count, the end of its wait in
  // milliseconds of the system clock (0: none), and the key's name in hexadecimal.
  std::string record();

 private:
  struct State {
    int failures = 0;
    int inFlight = 0;
    Clock::time_point notBefore{};
  };
  std::string recordLocked(Clock::time_point now) const;

  Saver save_;
  std::mutex mutex_;
  std::condition_variable ended_;  // an attempt finished
  std::map<std::string, State> states_;
};

// The throttle of this process, by caller.
PinThrottle& pinThrottle();
// The throttle of this process, by key (admitInTurn).
PinThrottle& keyPinThrottle();

}  // namespace harbseal
