#pragma once
#include "protocol/Request.h"

namespace harbseal {

// Finds the partner certificate named by "remoteDn" (its serial number in
// hexadecimal) and sets the request's partner position. A request check.
[[nodiscard]] std::optional<ErrorCode> partnerLookup(Request& request);

}  // namespace harbseal
