/*
 * Makes a new session per call; only the card session gets `pinTries`, and "02" counts as PKCS#12.
 */
#include "keys/SessionFactory.h"

#include "keys/pkcs12/PKCS12Session.h"
#include "keys/card/MoicaSession.h"

namespace harbseal {

std::unique_ptr<PKCS11Session> createTokenSession(const std::string& type, PinTries* pinTries) {
  if (type == "2") return std::make_unique<MoicaSession>(pinTries);
  return std::make_unique<PKCS12Session>();
}

}  // namespace harbseal
