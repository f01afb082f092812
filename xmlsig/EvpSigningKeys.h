#pragma once
// Signing keys of the XML security library that sign through EVP_PKEY_sign, so that
// any OpenSSL key signs, one whose private part stays on a card included.
//
// The library's own OpenSSLCryptoKeyRSA and OpenSSLCryptoKeyEC copy the key's numbers
// through the legacy accessors (EVP_PKEY_get0_RSA, EVP_PKEY_get0_EC_KEY). A key whose
// private operations live in a provider has no such numbers to give: the EC class is
// left without a key, and the RSA class dereferences the null RSA and crashes. These
// classes keep the library's classes for the public part (verification, encryption,
// the key length) and replace the private operations.
#include <openssl/evp.h>
#include <xsec/enc/XSECCryptoKey.hpp>

#include <memory>

namespace harbseal {

// A key for DSIGSignature::setSigningKey: RSA signs PKCS#1 v1.5 with the digest the
// signature method names, EC signs ECDSA (the signature value in the XML form, r and
// s side by side). Takes a reference of its own to `key`. Null for other key types.
std::unique_ptr<XSECCryptoKey> evpSigningKey(EVP_PKEY* key);

}  // namespace harbseal
