/*
 * Ties one PIN try to the life of an object: the constructor takes a turn from keyPinThrottle() or
 * throws, and the destructor hands back the outcome noted meanwhile.
 */
#include "keys/guard/KeyPinAttempt.h"

#include "util/ErrorCode.h"

namespace harbseal {

std::string pkcs12KeyName(const std::string& path, const struct stat& status) {
  return "file " + path + " inode " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::string cardKeyName(const std::string& tokenSerial, unsigned long slotId) {
  // A token whose serial cannot be read is known by its slot.
  return tokenSerial.empty() ? "card in slot " + std::to_string(slotId) : "card " + tokenSerial;
}

KeyPinAttempt::KeyPinAttempt(std::string key) : key_(std::move(key)) {
  const PinThrottle::Decision decision = keyPinThrottle().admitInTurn(key_, kLongestTurnWait);
  // Throwing here means the destructor never runs, so finish() is not called for a turn that was
  // never counted in flight.
  if (!decision.admitted) {
    printLog("PIN attempts on %s wait %d s, Reject", key_.c_str(), decision.secondsLeft);
    fail(kPinWaitCode, "%s", pinWaitMessage(decision.secondsLeft).c_str());
  }
}

KeyPinAttempt::~KeyPinAttempt() { keyPinThrottle().finish(key_, outcome_, PinThrottle::Clock::now()); }

}  // namespace harbseal
