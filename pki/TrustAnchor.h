#pragma once
// Certificates that would become trust anchors in a partner store: a CA certificate
// vouches for every certificate it issues, and a self-signed one ends a chain on its
// own. A page must not be able to add one without the user.
#include <openssl/x509.h>

#include <string>

namespace harbseal {

// True for a CA certificate (basic constraints CA, a key usage of keyCertSign, or a
// version 1 self-signed certificate) or a self-signed certificate.
bool becomesTrustAnchor(X509* cert);

// The SHA-256 fingerprint as colon-separated upper-case hex pairs, as a user
// compares it with what the certificate's owner gives out.
std::string sha256Fingerprint(X509* cert);

}  // namespace harbseal
