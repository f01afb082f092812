#pragma once
// "/ws/cert", "/ws/digest" and "/ws/sign".
#include "protocol/ServiceCall.h"

namespace harbseal {

void doCertService(Exchange& exchange);
void doHashService(Exchange& exchange);
void doSignService(Exchange& exchange);

}  // namespace harbseal
