#pragma once
#include "protocol/ServiceCall.h"

namespace harbseal {

// Lists the origins whose pages may use the agent and the pages that asked, and
// approves or revokes one ("action" "list", "allow" or "revoke", "origin"). Served
// only to the agent's own pages and to local programs, so that no page can approve
// itself.
void doOriginsService(Exchange& exchange);

}  // namespace harbseal
