#pragma once
// The checks a certificate must pass before its key is used: its chain up to a
// given trusted list, and its key usage and validity for signing or encryption.
// Each throws the failing check's code after its error line.
#include <openssl/x509.h>

#include <cstdint>

#include "pki/CertificateInfo.h"

namespace harbseal {

// Verifies `cert` against `trusted` and nothing else (no system store, no
// intermediates). Throws "EM0016" after the error line when the chain does not verify.
void verifyChain(X509* cert, STACK_OF(X509) * trusted);

// Key-usage and validity check for signing (false) or encryption (true), now.
void checkUsage(const CertificateInfo& info, bool forEncryption);
// The same check at a given instant (seconds since 1970 UTC); both bounds inclusive.
void checkUsageAt(const CertificateInfo& info, bool forEncryption, int64_t now);

}  // namespace harbseal
