#pragma once
// The token session of a card request: the card's PKCS#11 module loaded through the
// token library, logins with and without a PIN, and the unload at the end.
#include <cstdint>
#include <string>

#include "keys/card/CardLock.h"
#include "protocol/PKCS11Session.h"
#include "protocol/PinOutcome.h"

namespace harbseal {

class MoicaSession : public PKCS11Session {
 public:
  // Waits for the card lock and holds it until the session is destroyed. The card's
  // verdict on a PIN goes to `pinTries` when given.
  explicit MoicaSession(PinTries* pinTries = nullptr);
  // Logs out of the card and unloads the module; never throws.
  ~MoicaSession() override;

  void Open(int slotNumber) override;
  int Login(const std::string& pin) override;
  int LoginNoPin() override;
  void Logout(const std::string& pin) override;
  void LogoutNoPin() override;

 private:
  CardLock cardLock_;
  PinTries* pinTries_;
};

// The PKCS#11 slot ID at a reader position of the module's slot list (room for 10),
// as read once for the request (moduleSlotIds).
// Returns the token library's code; a position outside the list gives the marked
// CKR_SLOT_ID_INVALID.
uint32_t slotIdAt(int position, uint32_t& slotId);

// The error line and code of a refused login (LoginToken's result and the card's
// status word). Throws the code.
[[noreturn]] void failLogin(uint32_t result, uint32_t deviceError);

}  // namespace harbseal
