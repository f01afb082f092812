#pragma once
// "/ws/list": the card readers for "type" "2", the user's certificate names otherwise.
#include "protocol/ServiceCall.h"

namespace harbseal {

void doListService(Exchange& exchange);

}  // namespace harbseal
