#pragma once
// Owning pointers for OpenSSL objects: every object a layer acquires is released on
// every path, including when an error code is thrown.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace harbseal {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;

// A stack of certificates that holds a reference to each element.
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * s) const noexcept {
    if (s) sk_X509_pop_free(s, X509_free);
  }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// Memory handed out by OpenSSL (OPENSSL_malloc).
struct OpenSslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <typename T>
using OpenSslMemPtr = std::unique_ptr<T, OpenSslFree>;

// Takes a new reference to a certificate, for holders that share it.
inline X509Ptr shareCert(X509* cert) {
  if (cert) X509_up_ref(cert);
  return X509Ptr(cert);
}

// A certificate reference for value types: a copy takes a reference of its own.
class X509Ref {
 public:
  X509Ref() = default;
  explicit X509Ref(X509* cert) : cert_(shareCert(cert)) {}
  X509Ref(const X509Ref& other) : cert_(shareCert(other.get())) {}
  X509Ref& operator=(const X509Ref& other) {
    if (this != &other) cert_ = shareCert(other.get());
    return *this;
  }
  X509Ref(X509Ref&&) noexcept = default;
  X509Ref& operator=(X509Ref&&) noexcept = default;

  X509* get() const noexcept { return cert_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(cert_); }

 private:
  X509Ptr cert_;
};

}  // namespace harbseal
