#pragma once
#include "platform/Settings.h"

namespace harbseal {

// Builds the server's TLS context once, before the listening socket exists, and
// installs it as the default server context: the identity from "HARBSEL.pem" in
// the current folder or its parent, else the localhost identity of the user's
// configuration folder (generated on first use).
void initTlsContext(const Settings& settings);

}  // namespace harbseal
