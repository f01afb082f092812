// Keys and certificates on the token, and certificate encoding helpers.
#include "corvexia/CardKey.h"
#include "corvexia/Internal.h"
#include "util/OpenSslPtr.h"

#include <openssl/pkcs7.h>

#include <string>
#include <vector>

using namespace corvexia;
using harbseal::X509Ptr;

namespace {

// An ID of at most 256 bytes fits the local buffer of the same size in findCertByKeyUsage, so the
// two sizes must change together.
constexpr CK_ULONG kIdCapacity = 256;
// A certificate encoded in 4097 bytes is over this limit: readAttribute gives an empty value and
// GetCert answers CORVEXIA_BAD_OBJECT.
constexpr CK_ULONG kValueCapacity = 4096;
// Applies to the modulus and to the public exponent separately; 1024 bytes hold a modulus of 8192
// bits.
constexpr CK_ULONG kKeyPartCapacity = 1024;

// The session of a context, for the functions that read the token.
uint32_t sessionFor(PKCS11* ctx, pkcs11::Session*& session) {
  if (!ctx) return CORVEXIA_ARGUMENT_NULL;
  // The module is checked before the session, so a context that lacks both answers
  // CORVEXIA_NO_MODULE.
  if (!moduleOf(ctx)) return CORVEXIA_NO_MODULE;
  SessionRecord* record = sessionOf(ctx);
  if (!record) return CORVEXIA_NO_SESSION;
  // The pointer leads into the context's own record: callers borrow the session and must not keep
  // it past the call.
  session = &record->session;
  return CORVEXIA_OK;
}

// The CKA_ID a caller names: `length` bytes at `id`, none when `id` is null.
std::string idOf(const unsigned char* id, uint32_t length) {
  return id ? std::string(reinterpret_cast<const char*>(id), length) : std::string();
}

// Reads one attribute of at most `capacity` bytes. A failed read, or a value that does
// not fit, gives an empty field, as for an object that lacks the attribute.
std::vector<unsigned char> readAttribute(const pkcs11::Session& session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_TYPE type, CK_ULONG capacity) {
  std::vector<unsigned char> value;
  // Only a TokenFailure becomes an empty field; any other exception passes on to the caller.
  try {
    value = session.attribute(object, type, capacity);
  } catch (const pkcs11::TokenFailure&) {
    return {};
  }
  if (value.size() > capacity) return {};
  return value;
}

uint32_t countObjects(PKCS11* ctx, CK_OBJECT_CLASS objectClass, uint32_t* count) {
  pkcs11::Session* session = nullptr;
  if (uint32_t rc = sessionFor(ctx, session)) return rc;
  // Checked after the session, so a context without one is reported first even when `count` is
  // null too.
  if (!count) return CORVEXIA_ARGUMENT_NULL;
  *count = static_cast<uint32_t>(session->findObjects(objectClass).size());
  return CORVEXIA_OK;
}

// The CKA_ID of the object at `index`; a too small buffer gives the bare 0x150.
uint32_t objectId(PKCS11* ctx, CK_OBJECT_CLASS objectClass, uint32_t index, unsigned char* buf, uint32_t* len) {
  pkcs11::Session* session = nullptr;
  if (uint32_t rc = sessionFor(ctx, session)) return rc;
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  // The token is searched anew on each call, so an index refers to the objects found now, not to
  // an earlier count. With two objects, 0 and 1 are in range and 2 gives CORVEXIA_INDEX_RANGE.
  const std::vector<CK_OBJECT_HANDLE> found = session->findObjects(objectClass);
  if (index >= found.size()) return CORVEXIA_INDEX_RANGE;
  std::vector<unsigned char> id = readAttribute(*session, found[index], CKA_ID, kIdCapacity);
  return copyBytes(id.data(), id.size(), buf, len, CORVEXIA_BUFFER_TOO_SMALL_ENUM);
}

uint32_t keyUsageByte(X509* cert, unsigned char& byte) {
  // Tells GetKeyUsage that there is room for one byte. A successful call that leaves any other
  // length than 1 counts as a certificate without a usage byte.
  uint32_t length = 1;
  uint32_t rc = GetKeyUsage(cert, &byte, &length);
  if (rc != CORVEXIA_OK) return rc;
  return length == 1 ? CORVEXIA_OK : CORVEXIA_FIELD_ABSENT;
}

// The first certificate whose key usage is exactly `keyUsage` (one byte), with its ID.
uint32_t findCertByKeyUsage(PKCS11* ctx, unsigned char keyUsage, X509Ptr& cert, std::vector<unsigned char>& id) {
  uint32_t count = 0;
  if (uint32_t rc = GetCertNum(ctx, &count)) return rc;
  // A failure to read an ID or a certificate ends the search with its own code, while a
  // certificate without a usage byte is only passed over.
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char idBuffer[256];
    // Set again on each turn, because GetCertID takes the room in it and the length found comes
    // back through it.
    uint32_t idLength = sizeof idBuffer;
    if (uint32_t rc = GetCertID(ctx, i, idBuffer, &idLength)) return rc;
    X509* found = nullptr;
    if (uint32_t rc = GetCert(ctx, idBuffer, idLength, &found)) return rc;
    // Owned from here on, so a candidate that does not match is freed at the end of its turn.
    X509Ptr candidate(found);
    unsigned char usage = 0;
    // The whole byte must be equal, not just contain the wanted bits: a search for 0x80 passes
    // over a certificate whose byte is 0xC0.
    if (keyUsageByte(candidate.get(), usage) == CORVEXIA_OK && usage == keyUsage) {
      cert = std::move(candidate);
      id.assign(idBuffer, idBuffer + idLength);
      return CORVEXIA_OK;
    }
  }
  return CORVEXIA_NO_OBJECT;
}

// Spelled as single characters so that there is no closing zero: sizeof gives 4, which is the ID
// length handed to GetCert and GetKey.
const unsigned char kSignatureId[] = {'S', 'I', 'G', 'N'};
const unsigned char kEnciphermentId[] = {'K', 'E', 'Y', 'X'};
constexpr unsigned char kSignatureUsage = 0x80;
constexpr unsigned char kEnciphermentUsage = 0x30;

}  // namespace

// Counts private key objects only, the same class that GetKeyID indexes.
uint32_t GetKeyNum(PKCS11* ctx, uint32_t* count) {
  return guarded([&] { return countObjects(ctx, CKO_PRIVATE_KEY, count); });
}

uint32_t GetCertNum(PKCS11* ctx, uint32_t* count) {
  return guarded([&] { return countObjects(ctx, CKO_CERTIFICATE, count); });
}

uint32_t GetKeyID(PKCS11* ctx, uint32_t index, unsigned char* buf, uint32_t* len) {
  return guarded([&] { return objectId(ctx, CKO_PRIVATE_KEY, index, buf, len); });
}

// The ID given here can be passed to GetCert, as findCertByKeyUsage does.
uint32_t GetCertID(PKCS11* ctx, uint32_t index, unsigned char* buf, uint32_t* len) {
  return guarded([&] { return objectId(ctx, CKO_CERTIFICATE, index, buf, len); });
}

uint32_t GetKey(PKCS11* ctx, const unsigned char* id, uint32_t idLen, EVP_PKEY** key) {
  return guarded([&]() -> uint32_t {
    pkcs11::Session* session = nullptr;
    if (uint32_t rc = sessionFor(ctx, session)) return rc;
    // A null `id` is accepted only with a length of 0 and then stands for an empty ID; a null `id`
    // with a length is an error.
    if (!key || (!id && idLen)) return CORVEXIA_ARGUMENT_NULL;
    *key = nullptr;
    const std::string wanted = idOf(id, idLen);
    const std::vector<CK_OBJECT_HANDLE> found = session->findObjects(CKO_PRIVATE_KEY, &wanted);
    if (found.empty()) return CORVEXIA_NO_OBJECT;
    // Either part may come back empty after a failed read. That is not tested here: makeCardKey
    // gets both as they are, and a null result from it becomes CORVEXIA_BAD_OBJECT.
    std::vector<unsigned char> modulus = readAttribute(*session, found[0], CKA_MODULUS, kKeyPartCapacity);
    std::vector<unsigned char> exponent = readAttribute(*session, found[0], CKA_PUBLIC_EXPONENT, kKeyPartCapacity);
    // Only the public parts are read from the token. The private key is named by its object
    // handle, together with the session handle and the module's function list.
    EVP_PKEY* made = makeCardKey(&session->module().functions(), session->handle(), found[0],
                                 session->module().path(), modulus, exponent);
    if (!made) return CORVEXIA_BAD_OBJECT;
    *key = made;
    return CORVEXIA_OK;
  });
}

uint32_t FreeKey(EVP_PKEY* key) {
  // OpenSSL ignores a null key here, so FreeKey answers CORVEXIA_OK for one, unlike FreeCert.
  EVP_PKEY_free(key);
  return CORVEXIA_OK;
}

uint32_t GetCert(PKCS11* ctx, const unsigned char* id, uint32_t idLen, X509** cert) {
  return guarded([&]() -> uint32_t {
    pkcs11::Session* session = nullptr;
    if (uint32_t rc = sessionFor(ctx, session)) return rc;
    if (!cert || (!id && idLen)) return CORVEXIA_ARGUMENT_NULL;
    *cert = nullptr;
    const std::string wanted = idOf(id, idLen);
    const std::vector<CK_OBJECT_HANDLE> found = session->findObjects(CKO_CERTIFICATE, &wanted);
    if (found.empty()) return CORVEXIA_NO_OBJECT;
    std::vector<unsigned char> value = readAttribute(*session, found[0], CKA_VALUE, kValueCapacity);
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the vector's own data
    // pointer.
    const unsigned char* p = value.data();
    // An empty value, which also stands for a failed read, skips the decoder and ends as
    // CORVEXIA_BAD_OBJECT.
    X509* decoded = value.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(value.size()));
    if (!decoded) return CORVEXIA_BAD_OBJECT;
    *cert = decoded;
    return CORVEXIA_OK;
  });
}

uint32_t GetCertByKU(PKCS11* ctx, X509** cert, unsigned char keyUsage) {
  return guarded([&]() -> uint32_t {
    if (!cert) return CORVEXIA_ARGUMENT_NULL;
    *cert = nullptr;
    X509Ptr found;
    std::vector<unsigned char> id;
    // On failure `found` is still empty and the caller's pointer stays null. On success ownership
    // passes to the caller, who gives it back with FreeCert.
    if (uint32_t rc = findCertByKeyUsage(ctx, keyUsage, found, id)) return rc;
    *cert = found.release();
    return CORVEXIA_OK;
  });
}

uint32_t GetKeyByKU(PKCS11* ctx, EVP_PKEY** key, unsigned char keyUsage) {
  return guarded([&]() -> uint32_t {
    if (!key) return CORVEXIA_ARGUMENT_NULL;
    *key = nullptr;
    X509Ptr found;
    std::vector<unsigned char> id;
    if (uint32_t rc = findCertByKeyUsage(ctx, keyUsage, found, id)) return rc;
    // The certificate serves only to learn the ID: the key is the private key object with the same
    // CKA_ID. The certificate itself is freed on return.
    return GetKey(ctx, id.data(), static_cast<uint32_t>(id.size()), key);
  });
}

uint32_t GetSignatureCert(PKCS11* ctx, X509** cert) {
  return guarded([&]() -> uint32_t {
    // The fixed ID is tried first, and any failure, not just a missing object, leads to the search
    // by key usage. The caller then sees the code of that second search.
    if (GetCert(ctx, kSignatureId, sizeof kSignatureId, cert) == CORVEXIA_OK) return CORVEXIA_OK;
    return GetCertByKU(ctx, cert, kSignatureUsage);
  });
}

uint32_t GetEnciphermentCert(PKCS11* ctx, X509** cert) {
  return guarded([&]() -> uint32_t {
    if (GetCert(ctx, kEnciphermentId, sizeof kEnciphermentId, cert) == CORVEXIA_OK) return CORVEXIA_OK;
    return GetCertByKU(ctx, cert, kEnciphermentUsage);
  });
}

uint32_t GetSignatureKey(PKCS11* ctx, EVP_PKEY** key) {
  return guarded([&]() -> uint32_t {
    // As for the certificate, the fixed ID comes first; the fallback finds the key through the
    // certificate whose usage byte is 0x80.
    if (GetKey(ctx, kSignatureId, sizeof kSignatureId, key) == CORVEXIA_OK) return CORVEXIA_OK;
    return GetKeyByKU(ctx, key, kSignatureUsage);
  });
}

uint32_t GetEnciphermentKey(PKCS11* ctx, EVP_PKEY** key) {
  return guarded([&]() -> uint32_t {
    if (GetKey(ctx, kEnciphermentId, sizeof kEnciphermentId, key) == CORVEXIA_OK) return CORVEXIA_OK;
    return GetKeyByKU(ctx, key, kEnciphermentUsage);
  });
}

uint32_t DER2Cert(const unsigned char* der, uint32_t derLen, X509** cert) {
  return guarded([&]() -> uint32_t {
    if (!cert || !der) return CORVEXIA_ARGUMENT_NULL;
    // The decoder advances this copy, and `der` stays at the start of the input.
    const unsigned char* p = der;
    *cert = d2i_X509(nullptr, &p, static_cast<long>(derLen));
    return *cert ? CORVEXIA_OK : CORVEXIA_CERT_DECODE_FAILED;
  });
}

uint32_t Cert2DER(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    // With a null output i2d_X509 writes nothing and returns the encoded size.
    int size = i2d_X509(cert, nullptr);
    if (size <= 0) return CORVEXIA_CERT_DECODE_FAILED;
    // A null buffer is the way to ask for the size. For an encoding of 900 bytes and a `*len` of
    // 512, `*len` becomes 900 and nothing is written to `buf`.
    if (!buf || *len < static_cast<uint32_t>(size)) {
      *len = static_cast<uint32_t>(size);
      return CORVEXIA_BUFFER_TOO_SMALL;
    }
    // i2d_X509 moves this pointer past the bytes written, so `buf` itself is not passed.
    unsigned char* p = buf;
    if (i2d_X509(cert, &p) != size) return CORVEXIA_CERT_DECODE_FAILED;
    *len = static_cast<uint32_t>(size);
    return CORVEXIA_OK;
  });
}

uint32_t FreeCert(X509* cert) {
  if (!cert) return CORVEXIA_ARGUMENT_NULL;
  X509_free(cert);
  return CORVEXIA_OK;
}

uint32_t P7B2Cert(const unsigned char* der, uint32_t derLen, X509** certs, uint32_t* count) {
  return guarded([&]() -> uint32_t {
    if (!der) return CORVEXIA_ARGUMENT_NULL;
    const unsigned char* p = der;
    harbseal::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(derLen)));
    // The type must be known before `d.sign` is read below, because `d` is a union whose valid
    // member depends on it.
    if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_signed) return CORVEXIA_NOT_SIGNED_DATA;
    // Without an output array the call only tests whether the input is signed data, and `count` is
    // not looked at.
    if (!certs) return CORVEXIA_OK;
    if (!count) return CORVEXIA_ARGUMENT_NULL;
    STACK_OF(X509)* held = p7->d.sign ? p7->d.sign->cert : nullptr;
    int n = held ? sk_X509_num(held) : 0;
    if (n <= 0) return CORVEXIA_NO_CERTIFICATES;
    // `*count` is the room in `certs`, in certificates. With room for 2 and 3 held, it becomes 3
    // and no certificate is handed out.
    if (*count < static_cast<uint32_t>(n)) {
      *count = static_cast<uint32_t>(n);
      return CORVEXIA_BUFFER_TOO_SMALL;
    }
    std::vector<X509Ptr> copies;
    copies.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // The stack belongs to `p7`, which is freed on return, so the caller needs copies of its
      // own.
      X509Ptr copy(X509_dup(sk_X509_value(held, i)));
      if (!copy) return CORVEXIA_NO_MEMORY;
      copies.push_back(std::move(copy));
    }
    // Handed over only once every copy exists: a failure above frees the copies made so far and
    // leaves `certs` untouched. The caller must free each one.
    for (int i = 0; i < n; ++i) certs[i] = copies[static_cast<size_t>(i)].release();
    *count = static_cast<uint32_t>(n);
    return CORVEXIA_OK;
  });
}
