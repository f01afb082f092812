#pragma once
// A key that stays on a card, as an ordinary OpenSSL key: EVP signing and decryption,
// CMS signing and opening run the card's private-key operations, everything else
// (verification, comparison with a certificate, the public parts) uses the public key.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "util/OpenSslPtr.h"

namespace harbseal {

// The private-key operations of a key that stays on a card. Implemented by the card
// layer; the key calls them with the digest it computed, from whichever thread signs
// or decrypts (two threads may use one key at once).
class CardKeyOperations {
 public:
  virtual ~CardKeyOperations() = default;
  // Signs a digest made with the digest `digestNid` (NID_sha1, NID_sha256, NID_sha384,
  // NID_sha512, NID_sha224, or NID_md5_sha1 for a raw 36-byte TLS digest). RSA keys
  // return the PKCS#1 v1.5 signature over the DigestInfo; EC keys return the DER
  // ECDSA-Sig-Value. Throws (any std::exception) when the card refuses.
  virtual std::string signDigest(int digestNid, const std::string& digest) = 0;
  // RSA PKCS#1 v1.5 decryption on the card; throws when the card refuses.
  virtual std::string decrypt(const std::string& cipherText) = 0;
};

// An OpenSSL key with the public part of `publicKey` (RSA, or EC on P-256/P-384/P-521)
// whose signing and decryption run `operations`, which the key keeps alive. Null when
// the key type is not supported (or `operations` is null).
//
// What the key does:
// - RSA signs with PKCS#1 v1.5 only (no PSS) and decrypts PKCS#1 v1.5 only (no OAEP);
//   EC signs with ECDSA (no key agreement). Digests: SHA-1, SHA-224, SHA-256, SHA-384,
//   SHA-512, and MD5+SHA-1 for RSA.
// - EVP_PKEY_sign needs the digest set (EVP_PKEY_CTX_set_signature_md), except for a
//   36-byte MD5+SHA-1 digest on RSA and for ECDSA, where the digest's length names it.
// - The private key cannot be exported; the public parts can (EVP_PKEY_todata with
//   EVP_PKEY_PUBLIC_KEY, i2d_PUBKEY), and EVP_PKEY_eq / X509_check_private_key
//   compare it with a certificate's key.
// - The legacy accessors (EVP_PKEY_get1_RSA, EVP_PKEY_get1_EC_KEY) give nothing:
//   a legacy key object would need the private part.
// - A failure of `operations` (an exception) fails the OpenSSL call that asked for it
//   and leaves an error line whose reason is "card refused the operation" and whose
//   data is the exception's text.
EvpPkeyPtr makeCardBackedKey(EVP_PKEY* publicKey, std::shared_ptr<CardKeyOperations> operations);

}  // namespace harbseal
