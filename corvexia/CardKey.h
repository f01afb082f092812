#pragma once
// The card-backed RSA key: public part from the token, private operations on the token.
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace corvexia {

// Builds an RSA key from the modulus and public exponent of a private-key object.
// Signing and decryption with it run C_Sign / C_Decrypt (CKM_RSA_PKCS) on `object`
// in `session`, which the key uses without owning. The key holds the module loaded
// from `modulePath` until it is freed, so a late call fails instead of jumping into
// an unloaded library. Returns null on failure.
EVP_PKEY* makeCardKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      const std::string& modulePath, const std::vector<unsigned char>& modulus,
                      const std::vector<unsigned char>& exponent);

}  // namespace corvexia
