/*
 * Hands out owning locks on one function-local mutex, so all callers contend for the same one.
 */
#include "keys/card/CardLock.h"

namespace harbseal {
namespace {

std::mutex& cardMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

CardLock acquireCardLock() { return CardLock(cardMutex()); }

CardLock tryAcquireCardLock() { return CardLock(cardMutex(), std::try_to_lock); }

}  // namespace harbseal
