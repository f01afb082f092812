#pragma once
// Refused callers are logged once a minute each, with a count, instead of once per
// request: a page or account that is refused over and over cannot grow the log.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace harbseal {

class RefusalCounter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  // 0 when this refusal of `key` is not to be logged now; else the number of its
  // refusals since its last line, this one included.
  int note(const std::string& key, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point logged;
    int unlogged = 0;
  };
  // Keys not logged for an interval are dropped past this many, so that many
  // distinct callers cannot grow the table.
  static constexpr size_t kMaxKeys = 1024;

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace harbseal
