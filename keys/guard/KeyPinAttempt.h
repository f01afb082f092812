#pragma once
// One PIN or password tried against one key, counted for that key from every caller
// together (keyPinThrottle): a PKCS#12 file by its path and inode, a card by its
// token serial number. Guesses spread over many origins or callers still meet one
// count, and attempts in flight count as wrong ones until they end.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "keys/guard/PinThrottle.h"

namespace harbseal {

std::string pkcs12KeyName(const std::string& path, const struct stat& status);
std::string cardKeyName(const std::string& tokenSerial, unsigned long slotId);

class KeyPinAttempt {
 public:
  // How long an attempt waits for the ones in flight against its key.
  static constexpr std::chrono::milliseconds kLongestTurnWait{10000};

  // Throws ErrorCode "EH0002" (with its wait message as error line) when the key's
  // attempts must wait.
  explicit KeyPinAttempt(std::string key);
  // Ends the attempt with the outcome given (none: the PIN was never tried).
  ~KeyPinAttempt();
  KeyPinAttempt(const KeyPinAttempt&) = delete;
  KeyPinAttempt& operator=(const KeyPinAttempt&) = delete;

  void accepted() { outcome_ = PinOutcome::Accepted; }
  void refused() { outcome_ = PinOutcome::Refused; }

 private:
  std::string key_;
  PinOutcome outcome_ = PinOutcome::NotTried;
};

}  // namespace harbseal
