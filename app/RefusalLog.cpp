/*
 * Counts refusals per key under one lock and tells the caller when a line is due.
 */
#include "app/RefusalLog.h"

namespace harbseal {

int RefusalCounter::note(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxKeys && !entries_.count(key)) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = now - it->second.logged >= kInterval ? entries_.erase(it) : std::next(it);
  }
  auto [entry, first] = entries_.try_emplace(key);
  ++entry->second.unlogged;
  // Refusals of one key at 0, 10, 20 and 60 seconds return 1, 0, 0 and 3.
  if (!first && now - entry->second.logged < kInterval) return 0;
  entry->second.logged = now;
  const int count = entry->second.unlogged;
  entry->second.unlogged = 0;
  return count;
}

}  // namespace harbseal
