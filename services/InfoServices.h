#pragma once
#include "protocol/ServiceCall.h"

namespace harbseal {

// Services that need no key: the echo of the request, the local time, and the
// program's version with what it finds of the card middleware and crypto library.
void doEchoService(Exchange& exchange);
void doTimeService(Exchange& exchange);
void doVersionService(Exchange& exchange);

}  // namespace harbseal
