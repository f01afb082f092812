#include "pki/TrustAnchor.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace harbseal {

bool becomesTrustAnchor(X509* cert) {
  if (!cert) return false;
  // Without checking the signature: a certificate naming itself as issuer is
  // refused whether or not its signature holds.
  return X509_check_ca(cert) != 0 || X509_self_signed(cert, 0) == 1;
}

std::string sha256Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace harbseal
