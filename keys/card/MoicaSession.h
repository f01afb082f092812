#pragma once
// The token session of a card request: the card lock and the card's PKCS#11 module
// (kept loaded for the process) from the first Open, logins with and without a PIN,
// and the logout at the end.
#include <cstdint>
#include <string>

#include "keys/card/CardLock.h"
#include "protocol/PKCS11Session.h"

namespace harbseal {

class MoicaSession : public PKCS11Session {
 public:
  MoicaSession();
  // Logs out of the card; never throws.
  ~MoicaSession() override;

  // The first call waits for the card lock, which the session then holds until it is
  // destroyed, and loads the module when it is not loaded yet.
  void Open(int slotNumber) override;
  void Login(const std::string& pin) override;
  int LoginNoPin() override;
  void Logout(const std::string& pin) override;
  void LogoutNoPin() override;

 private:
  CardLock cardLock_;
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
