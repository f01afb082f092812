#pragma once
// "/ws/verify" (a partner's signature) and "/ws/selfVerify" (the user's own).
#include "protocol/ServiceCall.h"

namespace harbseal {

void doVerifyService(Exchange& exchange);
void doSelfVerifyService(Exchange& exchange);

}  // namespace harbseal
