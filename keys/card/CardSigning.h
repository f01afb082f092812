#pragma once
// The card's private keys and what they do, straight through the PKCS#11 session:
// the mechanism comes from the key's own type (CKA_KEY_TYPE), RSA PKCS#1 v1.5 over a
// DigestInfo or ECDSA over the digest (the card's r||s turned into DER), and a key
// that asks for its PIN before each use (CKA_ALWAYS_AUTHENTICATE) gets a
// context-specific login between the operation's start and the operation.
#include <p11-kit/pkcs11.h>

#include <functional>
#include <optional>
#include <string>

#include "keys/card/pkcs11/Session.h"

namespace harbseal {

struct CardPrivateKey {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_KEY_TYPE type = CKK_RSA;
  bool alwaysAuthenticate = false;
};

// The private key whose CKA_ID is `id`; none when the card has no such key.
std::optional<CardPrivateKey> findPrivateKey(pkcs11::Session& session, const std::string& id);

// The DER DigestInfo of a digest, or the digest itself for NID_md5_sha1 (TLS's
// 36 bytes, signed as they are). Empty for a digest without an identifier.
std::string digestInfo(int digestNid, const std::string& digest);

// Signs a digest made with `digestNid`: the PKCS#1 v1.5 signature of an RSA key, the
// DER ECDSA-Sig-Value of an EC key. `contextLogin` runs for a key that asks for its
// PIN before each signature. Throws pkcs11::TokenFailure; CKR_KEY_TYPE_INCONSISTENT
// for a key that is neither RSA nor EC.
std::string signDigestOnCard(pkcs11::Session& session, const CardPrivateKey& key, int digestNid,
                             const std::string& digest, const std::function<void()>& contextLogin);

// RSA PKCS#1 v1.5 decryption on the card.
std::string decryptOnCard(pkcs11::Session& session, const CardPrivateKey& key, const std::string& cipherText,
                          const std::function<void()>& contextLogin);

}  // namespace harbseal
