#pragma once
#include "protocol/ServiceCall.h"

namespace harbseal {

// "/ws/encrypt": encrypts "data" to the card's encipherment certificate.
void doEncryptService(Exchange& exchange);
// "/ws/decrypt": decrypts "sign" (else "ciph") with the card's key-exchange key.
void doDecryptService(Exchange& exchange);

}  // namespace harbseal
