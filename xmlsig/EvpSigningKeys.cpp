/*
 * Builds XML signing keys whose private operations run through OpenSSL's EVP layer, while the
 * library's base class is given only a public copy. evpSigningKey picks the class by key type.
 * Signing passes the digest to signDigest and its result to base64Into; EC first recasts the DER
 * signature as fixed-width numbers. These helpers report failure as an empty or zero value, which
 * the class methods turn into an XSECCryptoException.
 */
#include "xmlsig/EvpSigningKeys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyEC.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/XSECCryptoException.hpp>

#include <algorithm>
#include <string>

#include "util/OpenSslPtr.h"

namespace harbseal {
namespace {

using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;

// The returned pointer frees one reference when it dies, so one is taken first and the caller's
// own stays valid.
EvpPkeyPtr shareKey(EVP_PKEY* key) {
  if (!key || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

// An ordinary public key with the public part of `key`, for the library's own classes,
// which read the numbers; null when the key cannot be written.
EvpPkeyPtr publicCopy(EVP_PKEY* key) {
  // With der null, i2d_PUBKEY allocates the buffer, which `owned` then frees on every return.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  OpenSslMemPtr<unsigned char> owned(der);
  if (length <= 0) return nullptr;
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy of der.
  const unsigned char* p = der;
  return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, length));
}

// The first error line's reason and data (the cause; later lines tell where it went
// up), for the library's exception text. Empties the thread's queue.
std::string libraryReason() {
  const char* data = nullptr;
  int flags = 0;
  // Peeking leaves the entry in the queue, which owns the data text; the text must be copied into
  // `reason` before ERR_clear_error below.
  const unsigned long code = ERR_peek_error_all(nullptr, nullptr, nullptr, &data, &flags);
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "unknown reason";
    // The flag says that data is readable text; without it, data is left out.
    if ((flags & ERR_TXT_STRING) && data && *data) reason += std::string(" (") + data + ")";
  }
  ERR_clear_error();
  return reason.empty() ? "no library error" : reason;
}

[[noreturn]] void signingFailed(XSECCryptoException::XSECCryptoExceptionType type, const char* what) {
  const std::string text = std::string(what) + ": " + libraryReason();
  throw XSECCryptoException(type, text.c_str());
}

// EVP_PKEY_sign over a digest; `md` null signs the digest as it is.
std::string signDigest(EVP_PKEY* key, const EVP_MD* md, const unsigned char* digest, size_t length, bool rsa) {
  // With `md` set, RSA wraps the digest in a structure naming the hash before padding, and the
  // digest length must match, 32 bytes for SHA-256. An empty result means failure, with the cause
  // left in OpenSSL's error queue for signingFailed.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t size = 0;
  // The last call here, with a null output, only asks for the largest possible signature size.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
      (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, length) != 1) {
    return "";
  }
  std::string signature(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, digest, length) != 1) {
    return "";
  }
  // A DER ECDSA signature varies in length: for P-256 the buffer is 72 bytes, but the signature is
  // often 70 or 71.
  signature.resize(size);
  return signature;
}

// Base64 with line breaks, as the library's own keys write a signature value; 0 when
// it does not fit `capacity`.
unsigned int base64Into(const std::string& bytes, char* out, unsigned int capacity) {
  BioPtr chain(BIO_new(BIO_f_base64()));
  // Until BIO_push links it, this BIO is not owned by `chain` and must be freed separately;
  // afterwards `chain` frees both.
  BIO* memory = BIO_new(BIO_s_mem());
  if (!chain || !memory) {
    BIO_free(memory);
    return 0;
  }
  BIO_push(chain.get(), memory);
  // The flush writes the last incomplete group with its padding and line end; without it the text
  // would be cut short.
  if (BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()) ||
      BIO_flush(chain.get()) != 1) {
    return 0;
  }
  char* encoded = nullptr;
  // `encoded` points into the memory BIO's own buffer, so it is copied out before `chain` goes. No
  // terminating zero is added. A 256-byte signature gives 344 characters plus 6 line ends, so it
  // needs a capacity of 350.
  const long length = BIO_get_mem_data(memory, &encoded);
  if (length <= 0 || static_cast<unsigned long>(length) > capacity) return 0;
  std::copy(encoded, encoded + length, out);
  return static_cast<unsigned int>(length);
}

// Null for an unlisted digest, which the RSA signing method refuses before it touches the key.
const EVP_MD* digestFor(XSECCryptoHash::HashType type) {
  switch (type) {
    case XSECCryptoHash::HASH_SHA1:
      return EVP_sha1();
    case XSECCryptoHash::HASH_MD5:
      return EVP_md5();
    case XSECCryptoHash::HASH_SHA224:
      return EVP_sha224();
    case XSECCryptoHash::HASH_SHA256:
      return EVP_sha256();
    case XSECCryptoHash::HASH_SHA384:
      return EVP_sha384();
    case XSECCryptoHash::HASH_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The base class works from the public copy, while key_ holds the reference used for signing and
// decrypting.
class EvpSigningKeyRSA : public OpenSSLCryptoKeyRSA {
 public:
  explicit EvpSigningKeyRSA(EVP_PKEY* key) : OpenSSLCryptoKeyRSA(publicCopy(key).get()), key_(shareKey(key)) {}

  // The private part is wherever the EVP key keeps it.
  KeyType getKeyType() const override { return KEY_RSA_PAIR; }

  // The clone takes another reference to the same EVP key, so no private numbers are copied.
  XSECCryptoKey* clone() const override { return new EvpSigningKeyRSA(key_.get()); }

  unsigned int signSHA1PKCS1Base64Signature(unsigned char* hashBuf, unsigned int hashLen, char* base64SignatureBuf,
                                            unsigned int base64SignatureBufLen,
                                            XSECCryptoHash::HashType type) const override {
    const EVP_MD* md = digestFor(type);
    if (!md) throw XSECCryptoException(XSECCryptoException::UnsupportedAlgorithm, "no RSA signature for this digest");
    const std::string signature = signDigest(key_.get(), md, hashBuf, hashLen, true);
    if (signature.empty()) signingFailed(XSECCryptoException::RSAError, "RSA signing failed");
    const unsigned int written = base64Into(signature, base64SignatureBuf, base64SignatureBufLen);
    if (written == 0) throw XSECCryptoException(XSECCryptoException::Base64Error, "the RSA signature does not fit");
    return written;
  }

  unsigned int privateDecrypt(const unsigned char* inBuf, unsigned char* plainBuf, unsigned int inLength,
                              unsigned int maxOutLength, PaddingType padding, const XMLCh*, const XMLCh*,
                              unsigned char*, unsigned int) const override {
    if (padding != PAD_PKCS_1_5) {
      throw XSECCryptoException(XSECCryptoException::UnsupportedAlgorithm, "only PKCS#1 v1.5 decryption");
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // Goes in as the room in plainBuf and comes back as the length of the plaintext.
    size_t length = maxOutLength;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), plainBuf, &length, inBuf, inLength) != 1) {
      signingFailed(XSECCryptoException::RSAError, "RSA decryption failed");
    }
    return static_cast<unsigned int>(length);
  }

 private:
  EvpPkeyPtr key_;
};

class EvpSigningKeyEC : public OpenSSLCryptoKeyEC {
 public:
  explicit EvpSigningKeyEC(EVP_PKEY* key) : OpenSSLCryptoKeyEC(publicCopy(key).get()), key_(shareKey(key)) {}

  KeyType getKeyType() const override { return KEY_EC_PAIR; }

  XSECCryptoKey* clone() const override { return new EvpSigningKeyEC(key_.get()); }

  // The XML form of an ECDSA signature is r and s, each as long as the group order.
  unsigned int signBase64SignatureDSA(unsigned char* hashBuf, unsigned int hashLen, char* base64SignatureBuf,
                                      unsigned int base64SignatureBufLen) const override {
    // hashBuf already holds the digest, so no digest is named and it is signed as it is.
    const std::string der = signDigest(key_.get(), nullptr, hashBuf, hashLen, false);
    if (der.empty()) signingFailed(XSECCryptoException::ECError, "ECDSA signing failed");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // Bits rounded up to whole bytes: 256 gives 32, and 521 gives 66, so a P-521 signature is 132
    // bytes.
    const int half = (EVP_PKEY_get_bits(key_.get()) + 7) / 8;
    if (!parsed || half <= 0) throw XSECCryptoException(XSECCryptoException::ECError, "ECDSA signature form");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to `parsed` and must not be freed here.
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    std::string raw(static_cast<size_t>(half) * 2, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // Pads with leading zeros, so a 31-byte r on P-256 still fills 32 bytes and s starts at byte
    // 32. A number too long for its half makes the call return -1.
    if (BN_bn2binpad(r, out, half) != half || BN_bn2binpad(s, out + half, half) != half) {
      throw XSECCryptoException(XSECCryptoException::ECError, "ECDSA signature longer than the group order");
    }
    const unsigned int written = base64Into(raw, base64SignatureBuf, base64SignatureBufLen);
    if (written == 0) throw XSECCryptoException(XSECCryptoException::Base64Error, "the ECDSA signature does not fit");
    return written;
  }

 private:
  EvpPkeyPtr key_;
};

}  // namespace

// The type is asked by name, which also works for keys held by a provider. An RSA-PSS key is not
// "RSA" here and gives null.
std::unique_ptr<XSECCryptoKey> evpSigningKey(EVP_PKEY* key) {
  if (!key) return nullptr;
  if (EVP_PKEY_is_a(key, "RSA")) return std::make_unique<EvpSigningKeyRSA>(key);
  if (EVP_PKEY_is_a(key, "EC")) return std::make_unique<EvpSigningKeyEC>(key);
  return nullptr;
}

}  // namespace harbseal
