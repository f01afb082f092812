#pragma once
#include <memory>
#include <string>

#include "protocol/PKCS11Session.h"
#include "protocol/PinOutcome.h"

namespace harbseal {

// The session a request gets from its "type": the card for exactly "2", the user's
// PKCS#12 files for anything else (including no type at all). The card notes its
// verdict on a PIN in `pinTries` when given.
std::unique_ptr<PKCS11Session> createTokenSession(const std::string& type, PinTries* pinTries = nullptr);

}  // namespace harbseal
