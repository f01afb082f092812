#pragma once
// "/ws/verify" (a partner's signature) and "/ws/selfVerify" (the user's own).
#include "protocol/ServiceCall.h"

namespace harbseal {

void doVeryService(Exchange& exchange);
void doSelfVeryService(Exchange& exchange);

}  // namespace harbseal
