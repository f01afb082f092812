// The RSA method of card-backed keys. OpenSSL 3 still routes keys that carry their
// own RSA method through the legacy RSA calls (RSA_sign, RSA_private_encrypt,
// RSA_private_decrypt), so EVP digest signing, EVP decryption and CMS signing reach
// the hooks below. Those calls are deprecated; this is the only file that uses them.
#include "corvexia/CardKey.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace corvexia {
namespace {

// What a card-backed key needs to reach its private key on the token.
struct CardKeyRef {
  CK_FUNCTION_LIST* functions = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  void* moduleHold = nullptr;  // our own reference on the loaded module

  ~CardKeyRef() {
    if (moduleHold) dlclose(moduleHold);
  }
};

void freeCardKeyRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CardKeyRef*>(ptr); }

struct CardMethod {
  RSA_METHOD* method = nullptr;
  int exIndex = -1;
};

const CardKeyRef* refOf(const RSA* rsa);

// C_SignInit + C_Sign with CKM_RSA_PKCS; returns the signature length or -1.
int tokenSign(const CardKeyRef& ref, const unsigned char* data, size_t size, unsigned char* out, size_t capacity) {
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = ref.functions->C_SignInit(ref.session, &mechanism, ref.object);
  if (rv != CKR_OK) {
    std::printf("C_SignInit err=%x\n", static_cast<unsigned>(rv));
    return -1;
  }
  CK_ULONG outLength = capacity;
  rv = ref.functions->C_Sign(ref.session, const_cast<unsigned char*>(data), size, out, &outLength);
  if (rv != CKR_OK) {
    std::printf("C_Sign err=%x\n", static_cast<unsigned>(rv));
    return -1;
  }
  if (outLength > capacity) return -1;
  return static_cast<int>(outLength);
}

// Raw private encryption (the signature primitive), PKCS#1 v1.5 only.
int cardPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const CardKeyRef* ref = refOf(rsa);
  if (!ref || padding != RSA_PKCS1_PADDING || flen < 0) return -1;
  return tokenSign(*ref, from, static_cast<size_t>(flen), to, static_cast<size_t>(RSA_size(rsa)));
}

// Private decryption, PKCS#1 v1.5 only. The token writes into a buffer of its own;
// only a result that fits the caller's key-sized buffer is passed on.
int cardPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const CardKeyRef* ref = refOf(rsa);
  if (!ref || padding != RSA_PKCS1_PADDING || flen < 0) return -1;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  if (ref->functions->C_DecryptInit(ref->session, &mechanism, ref->object) != CKR_OK) return -1;
  unsigned char plain[1024];
  CK_ULONG plainLength = sizeof plain;
  CK_RV rv = ref->functions->C_Decrypt(ref->session, const_cast<unsigned char*>(from), static_cast<CK_ULONG>(flen),
                                       plain, &plainLength);
  int result = -1;
  if (rv == CKR_OK && plainLength <= static_cast<CK_ULONG>(RSA_size(rsa)) && plainLength <= sizeof plain) {
    std::memcpy(to, plain, plainLength);
    result = static_cast<int>(plainLength);
  }
  OPENSSL_cleanse(plain, sizeof plain);
  return result;
}

// Digest signing: wraps the digest in a DigestInfo and signs it on the token. The
// 36-byte MD5+SHA-1 digest of TLS is signed as it is.
int cardSign(int type, const unsigned char* m, unsigned int mLength, unsigned char* sigret, unsigned int* siglen,
             const RSA* rsa) {
  const CardKeyRef* ref = refOf(rsa);
  if (!ref) return 0;
  const size_t keySize = static_cast<size_t>(RSA_size(rsa));
  int n = -1;
  if (type == NID_md5_sha1) {
    if (mLength != 36 || keySize < 36 + 11) return 0;
    n = tokenSign(*ref, m, mLength, sigret, keySize);
  } else {
    const EVP_MD* md = EVP_get_digestbynid(type);
    if (md && static_cast<unsigned int>(EVP_MD_get_size(md)) != mLength) return 0;
    ASN1_OBJECT* algorithm = OBJ_nid2obj(type);
    if (!algorithm || OBJ_length(algorithm) == 0) return 0;
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> info(X509_SIG_new(), X509_SIG_free);
    if (!info) return 0;
    X509_ALGOR* infoAlgorithm = nullptr;
    ASN1_OCTET_STRING* infoDigest = nullptr;
    X509_SIG_getm(info.get(), &infoAlgorithm, &infoDigest);
    if (!X509_ALGOR_set0(infoAlgorithm, algorithm, V_ASN1_NULL, nullptr)) return 0;
    if (!ASN1_OCTET_STRING_set(infoDigest, m, static_cast<int>(mLength))) return 0;
    unsigned char* der = nullptr;
    int derLength = i2d_X509_SIG(info.get(), &der);
    if (derLength <= 0) return 0;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    if (static_cast<size_t>(derLength) + 11 > keySize) return 0;
    n = tokenSign(*ref, der, static_cast<size_t>(derLength), sigret, keySize);
  }
  if (n < 0) return 0;
  *siglen = static_cast<unsigned int>(n);
  return 1;
}

// The method is made once per process and shared by every card-backed key.
const CardMethod& cardMethod() {
  static const CardMethod shared = [] {
    CardMethod made;
    made.exIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCardKeyRef);
    RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (!method) return made;
    if (!RSA_meth_set1_name(method, "Corvexia card-backed RSA") ||
        !RSA_meth_set_priv_enc(method, cardPrivateEncrypt) || !RSA_meth_set_priv_dec(method, cardPrivateDecrypt) ||
        !RSA_meth_set_sign(method, cardSign)) {
      RSA_meth_free(method);
      return made;
    }
    // Verification stays the default software verification (no verify hook).
    made.method = method;
    return made;
  }();
  return shared;
}

const CardKeyRef* refOf(const RSA* rsa) {
  return static_cast<const CardKeyRef*>(RSA_get_ex_data(rsa, cardMethod().exIndex));
}

}  // namespace

EVP_PKEY* makeCardKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      const std::string& modulePath, const std::vector<unsigned char>& modulus,
                      const std::vector<unsigned char>& exponent) {
  const CardMethod& card = cardMethod();
  if (!card.method || card.exIndex < 0 || modulus.empty() || exponent.empty()) return nullptr;

  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                                               BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
      BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), BN_free);
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
  if (!n || !e || !rsa) return nullptr;
  if (!RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr)) return nullptr;
  n.release();
  e.release();

  std::unique_ptr<CardKeyRef> ref(new (std::nothrow) CardKeyRef);
  if (!ref) return nullptr;
  ref->functions = functions;
  ref->session = session;
  ref->object = object;
  ref->moduleHold = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!RSA_set_ex_data(rsa.get(), card.exIndex, ref.get())) return nullptr;
  ref.release();  // freed with the RSA key by freeCardKeyRef

  // The method must be in place before the key is wrapped: OpenSSL then keeps the
  // key on the legacy path that calls the hooks.
  if (!RSA_set_method(rsa.get(), card.method)) return nullptr;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_new(), EVP_PKEY_free);
  if (!key || !EVP_PKEY_assign_RSA(key.get(), rsa.get())) return nullptr;
  rsa.release();
  return key.release();
}

}  // namespace corvexia
