// Keys and certificates on the token, and certificate encoding helpers.
#include "corvexia/CardKey.h"
#include "corvexia/Internal.h"
#include "util/OpenSslPtr.h"

#include <openssl/pkcs7.h>

#include <cstring>
#include <vector>

using namespace corvexia;
using harbseal::X509Ptr;

namespace {

constexpr CK_ULONG kIdCapacity = 256;
constexpr CK_ULONG kValueCapacity = 4096;
constexpr CK_ULONG kKeyPartCapacity = 1024;

// An active C_FindObjects search, ended with C_FindObjectsFinal on every path.
class ObjectSearch {
 public:
  ObjectSearch(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) : functions_(functions), session_(session) {}
  ~ObjectSearch() {
    if (active_) functions_->C_FindObjectsFinal(session_);
  }
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;

  CK_RV start(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_RV rv = functions_->C_FindObjectsInit(session_, tmpl, count);
    active_ = rv == CKR_OK;
    return rv;
  }

 private:
  CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE session_;
  bool active_ = false;
};

// The module and session of a context, for the functions that need both.
struct Token {
  CK_FUNCTION_LIST* functions = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const ModuleRecord* module = nullptr;
};

uint32_t tokenOf(PKCS11* ctx, Token& token) {
  if (!ctx) return CORVEXIA_ARGUMENT_NULL;
  const ModuleRecord* module = moduleOf(ctx);
  if (!module) return CORVEXIA_NO_MODULE;
  const SessionRecord* session = sessionOf(ctx);
  if (!session) return CORVEXIA_NO_SESSION;
  token.functions = module->functions;
  token.session = session->handle;
  token.module = module;
  return CORVEXIA_OK;
}

// Finds the objects of a class, optionally with a given CKA_ID, one per C_FindObjects
// call, in the module's order. Room for 10 is reserved first; more objects grow it.
uint32_t findObjects(const Token& token, CK_OBJECT_CLASS objectClass, const unsigned char* id, CK_ULONG idLength,
                     std::vector<CK_OBJECT_HANDLE>& found) {
  CK_ATTRIBUTE tmpl[2];
  CK_ULONG count = 0;
  if (id) tmpl[count++] = {CKA_ID, const_cast<unsigned char*>(id), idLength};
  tmpl[count++] = {CKA_CLASS, &objectClass, sizeof objectClass};

  found.clear();
  found.reserve(10);
  ObjectSearch search(token.functions, token.session);
  CK_RV rv = search.start(tmpl, count);
  if (rv != CKR_OK) return marked(rv);
  for (;;) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG returned = 0;
    rv = token.functions->C_FindObjects(token.session, &object, 1, &returned);
    if (rv != CKR_OK) return marked(rv);
    if (returned == 0) break;
    found.push_back(object);
  }
  return CORVEXIA_OK;
}

// Reads one attribute into at most `capacity` bytes. A failed read gives an empty
// (zero-filled) field, as for an object that lacks the attribute.
std::vector<unsigned char> readAttribute(const Token& token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                         CK_ULONG capacity) {
  std::vector<unsigned char> value(capacity, 0);
  CK_ATTRIBUTE attribute = {type, value.data(), capacity};
  CK_RV rv = token.functions->C_GetAttributeValue(token.session, object, &attribute, 1);
  if (rv != CKR_OK || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > capacity)
    return {};
  value.resize(attribute.ulValueLen);
  return value;
}

uint32_t countObjects(PKCS11* ctx, CK_OBJECT_CLASS objectClass, uint32_t* count) {
  Token token;
  if (uint32_t rc = tokenOf(ctx, token)) return rc;
  if (!count) return CORVEXIA_ARGUMENT_NULL;
  std::vector<CK_OBJECT_HANDLE> found;
  if (uint32_t rc = findObjects(token, objectClass, nullptr, 0, found)) return rc;
  *count = static_cast<uint32_t>(found.size());
  return CORVEXIA_OK;
}

// The CKA_ID of the object at `index`; a too small buffer gives the bare 0x150.
uint32_t objectId(PKCS11* ctx, CK_OBJECT_CLASS objectClass, uint32_t index, unsigned char* buf, uint32_t* len) {
  Token token;
  if (uint32_t rc = tokenOf(ctx, token)) return rc;
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  std::vector<CK_OBJECT_HANDLE> found;
  if (uint32_t rc = findObjects(token, objectClass, nullptr, 0, found)) return rc;
  if (index >= found.size()) return CORVEXIA_INDEX_RANGE;
  std::vector<unsigned char> id = readAttribute(token, found[index], CKA_ID, kIdCapacity);
  return copyBytes(id.data(), id.size(), buf, len, CORVEXIA_BUFFER_TOO_SMALL_ENUM);
}

uint32_t keyUsageByte(X509* cert, unsigned char& byte) {
  uint32_t length = 1;
  uint32_t rc = GetKeyUsage(cert, &byte, &length);
  if (rc != CORVEXIA_OK) return rc;
  return length == 1 ? CORVEXIA_OK : CORVEXIA_FIELD_ABSENT;
}

// The first certificate whose key usage is exactly `keyUsage` (one byte), with its ID.
uint32_t findCertByKeyUsage(PKCS11* ctx, unsigned char keyUsage, X509Ptr& cert, std::vector<unsigned char>& id) {
  uint32_t count = 0;
  if (uint32_t rc = GetCertNum(ctx, &count)) return rc;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char idBuffer[256];
    uint32_t idLength = sizeof idBuffer;
    if (uint32_t rc = GetCertID(ctx, i, idBuffer, &idLength)) return rc;
    X509* found = nullptr;
    if (uint32_t rc = GetCert(ctx, idBuffer, idLength, &found)) return rc;
    X509Ptr candidate(found);
    unsigned char usage = 0;
    if (keyUsageByte(candidate.get(), usage) == CORVEXIA_OK && usage == keyUsage) {
      cert = std::move(candidate);
      id.assign(idBuffer, idBuffer + idLength);
      return CORVEXIA_OK;
    }
  }
  return CORVEXIA_NO_OBJECT;
}

const unsigned char kSignatureId[] = {'S', 'I', 'G', 'N'};
const unsigned char kEnciphermentId[] = {'K', 'E', 'Y', 'X'};
constexpr unsigned char kSignatureUsage = 0x80;
constexpr unsigned char kEnciphermentUsage = 0x30;

}  // namespace

uint32_t GetKeyNum(PKCS11* ctx, uint32_t* count) {
  return guarded([&] { return countObjects(ctx, CKO_PRIVATE_KEY, count); });
}

uint32_t GetCertNum(PKCS11* ctx, uint32_t* count) {
  return guarded([&] { return countObjects(ctx, CKO_CERTIFICATE, count); });
}

uint32_t GetKeyID(PKCS11* ctx, uint32_t index, unsigned char* buf, uint32_t* len) {
  return guarded([&] { return objectId(ctx, CKO_PRIVATE_KEY, index, buf, len); });
}

uint32_t GetCertID(PKCS11* ctx, uint32_t index, unsigned char* buf, uint32_t* len) {
  return guarded([&] { return objectId(ctx, CKO_CERTIFICATE, index, buf, len); });
}

uint32_t GetKey(PKCS11* ctx, const unsigned char* id, uint32_t idLen, EVP_PKEY** key) {
  return guarded([&]() -> uint32_t {
    Token token;
    if (uint32_t rc = tokenOf(ctx, token)) return rc;
    if (!key || (!id && idLen)) return CORVEXIA_ARGUMENT_NULL;
    *key = nullptr;
    std::vector<CK_OBJECT_HANDLE> found;
    static const unsigned char kEmpty = 0;
    if (uint32_t rc = findObjects(token, CKO_PRIVATE_KEY, id ? id : &kEmpty, idLen, found)) return rc;
    if (found.empty()) return CORVEXIA_NO_OBJECT;
    std::vector<unsigned char> modulus = readAttribute(token, found[0], CKA_MODULUS, kKeyPartCapacity);
    std::vector<unsigned char> exponent = readAttribute(token, found[0], CKA_PUBLIC_EXPONENT, kKeyPartCapacity);
    EVP_PKEY* made = makeCardKey(token.functions, token.session, found[0], token.module->path, modulus, exponent);
    if (!made) return CORVEXIA_BAD_OBJECT;
    *key = made;
    return CORVEXIA_OK;
  });
}

uint32_t FreeKey(EVP_PKEY* key) {
  EVP_PKEY_free(key);
  return CORVEXIA_OK;
}

uint32_t GetCert(PKCS11* ctx, const unsigned char* id, uint32_t idLen, X509** cert) {
  return guarded([&]() -> uint32_t {
    Token token;
    if (uint32_t rc = tokenOf(ctx, token)) return rc;
    if (!cert || (!id && idLen)) return CORVEXIA_ARGUMENT_NULL;
    *cert = nullptr;
    std::vector<CK_OBJECT_HANDLE> found;
    static const unsigned char kEmpty = 0;
    if (uint32_t rc = findObjects(token, CKO_CERTIFICATE, id ? id : &kEmpty, idLen, found)) return rc;
    if (found.empty()) return CORVEXIA_NO_OBJECT;
    std::vector<unsigned char> value = readAttribute(token, found[0], CKA_VALUE, kValueCapacity);
    const unsigned char* p = value.data();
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
    return GetKey(ctx, id.data(), static_cast<uint32_t>(id.size()), key);
  });
}

uint32_t GetSignatureCert(PKCS11* ctx, X509** cert) {
  return guarded([&]() -> uint32_t {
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
    const unsigned char* p = der;
    *cert = d2i_X509(nullptr, &p, static_cast<long>(derLen));
    return *cert ? CORVEXIA_OK : CORVEXIA_CERT_DECODE_FAILED;
  });
}

uint32_t Cert2DER(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    int size = i2d_X509(cert, nullptr);
    if (size <= 0) return CORVEXIA_CERT_DECODE_FAILED;
    if (!buf || *len < static_cast<uint32_t>(size)) {
      *len = static_cast<uint32_t>(size);
      return CORVEXIA_BUFFER_TOO_SMALL;
    }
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
    if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_signed) return CORVEXIA_NOT_SIGNED_DATA;
    if (!certs) return CORVEXIA_OK;
    if (!count) return CORVEXIA_ARGUMENT_NULL;
    STACK_OF(X509)* held = p7->d.sign ? p7->d.sign->cert : nullptr;
    int n = held ? sk_X509_num(held) : 0;
    if (n <= 0) return CORVEXIA_NO_CERTIFICATES;
    if (*count < static_cast<uint32_t>(n)) {
      *count = static_cast<uint32_t>(n);
      return CORVEXIA_BUFFER_TOO_SMALL;
    }
    std::vector<X509Ptr> copies;
    copies.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      X509Ptr copy(X509_dup(sk_X509_value(held, i)));
      if (!copy) return CORVEXIA_NO_MEMORY;
      copies.push_back(std::move(copy));
    }
    for (int i = 0; i < n; ++i) certs[i] = copies[static_cast<size_t>(i)].release();
    *count = static_cast<uint32_t>(n);
    return CORVEXIA_OK;
  });
}
