#pragma once
// The token session of a card request: the card lock and the card's PKCS#11 module
// (kept loaded for the process) from the first Open, logins with and without a PIN,
// and the logout at the end.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvexia/CorvexiaBasic.h"
#include "keys/card/CardLock.h"
#include "protocol/PinOutcome.h"

namespace harbseal {

// Callers pair every Login with a Logout and every LoginNoPin with a LogoutNoPin
// (CardSessionGuards.h); whatever is left open is closed when the session goes.
class MoicaSession {
 public:
  // The card's verdict on a PIN goes to `pinTries` when given.
  explicit MoicaSession(PinTries* pinTries = nullptr);
  // Logs out of the card (closing whatever card session is open); never throws.
  ~MoicaSession();
  MoicaSession(const MoicaSession&) = delete;
  MoicaSession& operator=(const MoicaSession&) = delete;

  // Binds the session to a slot (a reader position; -1 for none). The first call
  // waits for the card lock, which the session then holds until it is destroyed, and
  // loads the module when it is not loaded yet: "ES0008" is thrown when it cannot be
  // loaded for a slot other than -1.
  void Open(int slotNumber);
  // Logs in with the PIN; nested calls are counted and do not ask the card again. A
  // refused PIN throws the card's code after its error line. On a reader with a PIN
  // pad the PIN given is not used: the user types it on the reader, while the notice
  // (setPinPadNotice) shows.
  void Login(const std::string& pin);
  // Opens a card session without logging in, enough to read certificates. Returns
  // the token library's code (0 = success).
  int LoginNoPin();
  // Ends one Login; the last one logs out and closes the card session.
  void Logout(const std::string& pin);
  // Closes the session LoginNoPin opened.
  void LogoutNoPin();

  // The token's PKCS#11 flags at the bound slot; 0 when they cannot be read.
  uint32_t tokenFlags();
  // The reader's own keypad takes the PIN (CKF_PROTECTED_AUTHENTICATION_PATH).
  bool onPinPad() { return (tokenFlags() & CORVEXIA_PROTECTED_AUTHENTICATION_PATH) != 0; }
  // What is shown while a PIN pad login waits for the user: the returned handle
  // keeps it on screen (null: nothing shown).
  void setPinPadNotice(std::function<std::shared_ptr<void>()> notice) { pinPadNotice_ = std::move(notice); }

  int loginCount() const { return loginCount_; }
  int slotNumber() const { return slotNumber_; }

 private:
  CardLock cardLock_;
  int loginCount_ = 0;
  int slotNumber_ = -1;
  PinTries* pinTries_ = nullptr;
  std::function<std::shared_ptr<void>()> pinPadNotice_;
};

// The PKCS#11 slot ID at a reader position of the modules' slot list, as read once
// for the request (moduleSlotIds); the slot's module becomes the request's
// (selectedLibrary).
// Returns the token library's code; a position outside the list gives the marked
// CKR_SLOT_ID_INVALID.
uint32_t slotIdAt(int position, uint32_t& slotId);

// The error line and code of a refused login (LoginToken's result, the card's status
// word, and the token's flags read after the refusal). Throws the code.
[[noreturn]] void failLogin(uint32_t result, uint32_t deviceError, uint32_t tokenFlags = 0);

}  // namespace harbseal
