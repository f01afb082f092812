#pragma once
#include "protocol/Request.h"

namespace harbseal {

// Opens the request's session and selects the token that "type" and "slot" name; on
// success the slot number holds the reader position or the user certificate
// position. A request check.
bool selectToken(Request& request);

}  // namespace harbseal
