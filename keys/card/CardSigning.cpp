/*
 * Looks up a card's private key by ID, then signs or decrypts with it through the caller's PKCS#11
 * session. The record findPrivateKey fills decides the rest: its type picks the mechanism, its
 * flag whether the login callback runs. RSA input is wrapped by digestInfo before the card sees
 * it, while an EC result is converted by derSignature afterwards. The key handle comes from a
 * session, so it must be used with that same one.
 */
#include "keys/card/CardSigning.h"

#include <tuple>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "keys/card/pkcs11/TokenFailure.h"
#include "util/OpenSslPtr.h"

namespace harbseal {
namespace {

using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using X509SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;

// The card's ECDSA signature (r||s, each half the same length) in DER.
std::string derSignature(const std::string& raw) {
  // The split is purely by length: 64 bytes give a 32-byte r and a 32-byte s, so an empty or
  // odd-sized result cannot be divided.
  if (raw.empty() || raw.size() % 2 != 0) throw pkcs11::TokenFailure(CKR_FUNCTION_FAILED, "C_Sign");
  const int half = static_cast<int>(raw.size() / 2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BignumPtr r(BN_bin2bn(bytes, half, nullptr));
  BignumPtr s(BN_bin2bn(bytes + half, half, nullptr));
  EcdsaSigPtr signature(ECDSA_SIG_new());
  if (!r || !s || !signature || !ECDSA_SIG_set0(signature.get(), r.get(), s.get())) throw std::bad_alloc();
  // ECDSA_SIG_set0 took ownership of both numbers; releasing them only after it succeeds avoids a
  // double free here and a leak on failure.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) throw std::bad_alloc();
  // i2d allocated the buffer because der was null; the guard frees it even if building the string
  // throws.
  OpenSslMemPtr<unsigned char> owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length));
}

}  // namespace

std::optional<CardPrivateKey> findPrivateKey(pkcs11::Session& session, const std::string& id) {
  const std::vector<CK_OBJECT_HANDLE> found = session.findObjects(CKO_PRIVATE_KEY, &id);
  if (found.empty()) return std::nullopt;
  CardPrivateKey key;
  // When several private keys share the ID, the first one found is used.
  key.handle = found.front();
  std::tie(key.type, key.alwaysAuthenticate) =
      session.ulongAndBoolAttributes(key.handle, CKA_KEY_TYPE, CKK_RSA, CKA_ALWAYS_AUTHENTICATE);
  return key;
}

std::string digestInfo(int digestNid, const std::string& digest) {
  if (digestNid == NID_md5_sha1) return digest;
  ASN1_OBJECT* algorithm = OBJ_nid2obj(digestNid);
  // The empty result makes signDigestOnCard throw CKR_MECHANISM_INVALID before anything is sent to
  // the card.
  if (!algorithm || OBJ_length(algorithm) == 0) return std::string();
  X509SigPtr info(X509_SIG_new());
  if (!info) throw std::bad_alloc();
  X509_ALGOR* infoAlgorithm = nullptr;
  ASN1_OCTET_STRING* infoDigest = nullptr;
  X509_SIG_getm(info.get(), &infoAlgorithm, &infoDigest);
  // The algorithm carries an explicit NULL parameter, as PKCS#1 v1.5 verifiers expect; a SHA-256
  // digest of 32 bytes becomes 51 bytes of DER.
  if (!X509_ALGOR_set0(infoAlgorithm, algorithm, V_ASN1_NULL, nullptr) ||
      !ASN1_OCTET_STRING_set(infoDigest, reinterpret_cast<const unsigned char*>(digest.data()),
                             static_cast<int>(digest.size())))
    throw std::bad_alloc();
  unsigned char* der = nullptr;
  const int length = i2d_X509_SIG(info.get(), &der);
  if (length <= 0) throw std::bad_alloc();
  OpenSslMemPtr<unsigned char> owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length));
}

std::string signDigestOnCard(pkcs11::Session& session, const CardPrivateKey& key, int digestNid,
                             const std::string& digest, const std::function<void()>& contextLogin) {
  auto beforeSign = [&] {
    // An empty callback is skipped, leaving the card to accept or refuse the operation.
    if (key.alwaysAuthenticate && contextLogin) contextLogin();
  };
  if (key.type == CKK_RSA) {
    const std::string input = digestInfo(digestNid, digest);
    if (input.empty()) throw pkcs11::TokenFailure(CKR_MECHANISM_INVALID, "C_SignInit");
    return session.sign(CKM_RSA_PKCS, key.handle, input, beforeSign);
  }
  // digestNid plays no part for EC keys.
  if (key.type == CKK_EC) return derSignature(session.sign(CKM_ECDSA, key.handle, digest, beforeSign));
  throw pkcs11::TokenFailure(CKR_KEY_TYPE_INCONSISTENT, "C_SignInit");
}

std::string decryptOnCard(pkcs11::Session& session, const CardPrivateKey& key, const std::string& cipherText,
                          const std::function<void()>& contextLogin) {
  if (key.type != CKK_RSA) throw pkcs11::TokenFailure(CKR_KEY_TYPE_INCONSISTENT, "C_DecryptInit");
  return session.decrypt(CKM_RSA_PKCS, key.handle, cipherText, [&] {
    if (key.alwaysAuthenticate && contextLogin) contextLogin();
  });
}

}  // namespace harbseal
