#pragma once
// `harbseal --import-cert FILE`: the user adds a certificate to the partner stores
// after seeing it and saying yes on the terminal. This is how a CA or self-signed
// certificate (a trust anchor) gets in; pages may only add certificates that do not
// become one.
#include <iosfwd>
#include <string>

#include "platform/Settings.h"

namespace harbseal {

// Shows the certificate of the PEM or DER file `path` (subject, issuer, SHA-256
// fingerprint, whether it becomes a trust anchor), asks on `out` and reads the answer
// from `in`; on "y" or "yes" adds it to the partner store of every certificate
// folder (the first one is put in place when missing). Gives the exit code.
int importCertificateFromCommandLine(const Settings& settings, const std::string& path, std::istream& in,
                                     std::ostream& out, std::ostream& err);

}  // namespace harbseal
