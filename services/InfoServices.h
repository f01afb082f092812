#pragma once
#include "protocol/ServiceCall.h"

namespace harbseal {

// Services that need no key: the echo of the request, the local time, and the
// program's version with what it finds of the card middleware and crypto library.
void doEchoService(Exchange& exchange);
void doTimeService(Exchange& exchange);
void doVersionService(Exchange& exchange);

// The one route that answers pages of every origin, approved or not, so that a page
// can tell "not installed" from "not approved yet". It answers the agent's name, its
// version and whether the calling origin may use the other routes; nothing about
// the user, the cards or the certificates.
constexpr const char* kStatusRoute = "/ws/status";
void doStatusService(Exchange& exchange);

}  // namespace harbseal
