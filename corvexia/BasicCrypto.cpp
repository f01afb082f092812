// Basic signing, verification and asymmetric encryption over OpenSSL keys. Card-backed
// keys take the same EVP paths; their private operations end on the token.
#include "corvexia/Internal.h"
#include "util/OpenSslPtr.h"

#include <openssl/rsa.h>

#include <cstring>
#include <vector>

using namespace corvexia;
using harbseal::EvpMdCtxPtr;
using harbseal::EvpPkeyCtxPtr;

namespace {

// The digest of a PKCS#11 "<digest>_RSA_PKCS" mechanism; null for other mechanisms.
const char* digestName(uint32_t mechanism) {
  switch (mechanism) {
    case CORVEXIA_MECH_MD5_RSA_PKCS:
      return "MD5";
    case CORVEXIA_MECH_SHA1_RSA_PKCS:
      return "SHA1";
    case CORVEXIA_MECH_SHA256_RSA_PKCS:
      return "SHA256";
    case CORVEXIA_MECH_SHA384_RSA_PKCS:
      return "SHA384";
    case CORVEXIA_MECH_SHA512_RSA_PKCS:
      return "SHA512";
    case CORVEXIA_MECH_SHA224_RSA_PKCS:
      return "SHA224";
    default:
      return nullptr;
  }
}

// The digest of a "<digest>_RSA_PKCS" mechanism; 0 or the library's code.
uint32_t digestFor(uint32_t mechanism, const EVP_MD*& md) {
  // Looks the mechanism up twice: first as a name, then as a digest OpenSSL can supply. A nonzero
  // return means md is not usable, so callers leave before touching it.
  const char* name = digestName(mechanism);
  if (!name) return CORVEXIA_MECHANISM_INVALID;
  md = EVP_get_digestbyname(name);
  return md ? CORVEXIA_OK : CORVEXIA_DIGEST_UNAVAILABLE;
}

// Makes a ready RSA context for whichever operation init starts, sign or verify-recover here. Any
// failed step gives an empty pointer, and the context already made is freed on the way out.
EvpPkeyCtxPtr pkcs1Context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The order matters: OpenSSL refuses a padding setting on a context whose operation has not been
  // initialised.
  if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return {};
  return ctx;
}

// Shared body of encryption and decryption. A null out asks for the size and gets OK; a short
// buffer gets the size and an error. With a 2048-bit key and *outLen of 100, *outLen becomes 256
// and nothing is written.
uint32_t asymmetric(bool encrypt, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key, unsigned char* out,
                    uint32_t* outLen) {
  // Null data is accepted when dataLen is 0, so empty input may come without a pointer.
  if (!key || !outLen || (!data && dataLen)) return CORVEXIA_ARGUMENT_NULL;
  const uint32_t failed = encrypt ? CORVEXIA_ENCRYPT_FAILED : CORVEXIA_DECRYPT_FAILED;
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0) return failed;
  if (!out) {
    *outLen = static_cast<uint32_t>(size);
    return CORVEXIA_OK;
  }
  // Decryption also demands a full key-sized buffer, although the plaintext will be shorter,
  // because its length is not known before the operation.
  if (*outLen < static_cast<uint32_t>(size)) {
    *outLen = static_cast<uint32_t>(size);
    return CORVEXIA_BUFFER_TOO_SMALL;
  }
  // No padding is set on this context, so OpenSSL's RSA default applies, PKCS#1 v1.5. That is also
  // the one padding the hooks of card-backed keys accept.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return failed;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0) return failed;
  // Goes in as the buffer's capacity and comes back as the bytes written, which for decryption is
  // the true plaintext length.
  size_t produced = *outLen;
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &produced, data, dataLen)
                   : EVP_PKEY_decrypt(ctx.get(), out, &produced, data, dataLen);
  if (rc <= 0) return failed;
  *outLen = static_cast<uint32_t>(produced);
  return CORVEXIA_OK;
}

}  // namespace

// Signs either the bytes as given or their digest, depending on the mechanism. OK is also the
// answer to a size request, so a caller must compare the capacity it passed with the key size to
// know that a signature was written.
uint32_t BasicSign(uint32_t mechanism, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key, unsigned char* sig,
                   uint32_t* sigLen) {
  return guarded([&]() -> uint32_t {
    if (!key || !sigLen || (!data && dataLen)) return CORVEXIA_ARGUMENT_NULL;
    const int size = EVP_PKEY_get_size(key);
    if (size <= 0) return CORVEXIA_SIGN_FAILED;
    // A missing or small buffer asks for the signature size.
    if (!sig || *sigLen < static_cast<uint32_t>(size)) {
      *sigLen = static_cast<uint32_t>(size);
      return CORVEXIA_OK;
    }
    size_t produced = *sigLen;
    if (mechanism == CORVEXIA_MECH_RSA_PKCS) {
      // The data is signed as it is: PKCS#1 v1.5 private encryption.
      EvpPkeyCtxPtr ctx = pkcs1Context(key, EVP_PKEY_sign_init);
      // No digest is set on the context, so nothing is hashed and no DigestInfo is added; a caller
      // wanting one puts it in data. PKCS#1 v1.5 padding takes 11 bytes, so a 256-byte key signs
      // at most 245.
      if (!ctx || EVP_PKEY_sign(ctx.get(), sig, &produced, data, dataLen) <= 0) return CORVEXIA_SIGN_FAILED;
      *sigLen = static_cast<uint32_t>(produced);
      return CORVEXIA_OK;
    }
    const EVP_MD* md = nullptr;
    // The mechanism is first checked here, after the size answer, so a size request succeeds with
    // an unsupported mechanism too.
    if (uint32_t rc = digestFor(mechanism, md)) return rc;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) <= 0 ||
        EVP_DigestSign(ctx.get(), sig, &produced, data, dataLen) <= 0)
      return CORVEXIA_SIGN_FAILED;
    *sigLen = static_cast<uint32_t>(produced);
    return CORVEXIA_OK;
  });
}

// Mirrors BasicSign: the raw mechanism recovers and compares the block, the others hash data
// again. A mismatch is reported as CORVEXIA_SIGNATURE_INVALID on the raw path but as
// CORVEXIA_VERIFY_FAILED on the digest path.
uint32_t BasicVerify(uint32_t mechanism, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key,
                     const unsigned char* sig, uint32_t sigLen) {
  return guarded([&]() -> uint32_t {
    if (!key || (!data && dataLen) || (!sig && sigLen)) return CORVEXIA_ARGUMENT_NULL;
    if (mechanism == CORVEXIA_MECH_RSA_PKCS) {
      // Public decryption of the signature must give back the data exactly.
      const int size = EVP_PKEY_get_size(key);
      if (size <= 0) return CORVEXIA_VERIFY_FAILED;
      std::vector<unsigned char> recovered(static_cast<size_t>(size));
      size_t recoveredLength = recovered.size();
      EvpPkeyCtxPtr ctx = pkcs1Context(key, EVP_PKEY_verify_recover_init);
      if (!ctx || EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &recoveredLength, sig, sigLen) <= 0)
        return CORVEXIA_SIGNATURE_INVALID;
      // An empty recovered block fails even when dataLen is 0, which also keeps a null data
      // pointer away from memcmp.
      if (recoveredLength == 0) return CORVEXIA_VERIFY_FAILED;
      // Lengths are compared first so that memcmp never reads past the recovered bytes.
      if (recoveredLength != dataLen || std::memcmp(recovered.data(), data, dataLen) != 0)
        return CORVEXIA_SIGNATURE_INVALID;
      return CORVEXIA_OK;
    }
    const EVP_MD* md = nullptr;
    if (uint32_t rc = digestFor(mechanism, md)) return rc;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may go negative on errors, so
    // only an exact 1 counts.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) <= 0 ||
        EVP_DigestVerify(ctx.get(), sig, sigLen, data, dataLen) != 1)
      return CORVEXIA_VERIFY_FAILED;
    return CORVEXIA_OK;
  });
}

// The mechanism argument is ignored; the padding is the one asymmetric uses.
uint32_t BasicAsymEncrypt(uint32_t, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key, unsigned char* out,
                          uint32_t* outLen) {
  return guarded([&] { return asymmetric(true, data, dataLen, key, out, outLen); });
}

uint32_t BasicAsymDecrypt(uint32_t, const unsigned char* data, uint32_t dataLen, EVP_PKEY* key, unsigned char* out,
                          uint32_t* outLen) {
  return guarded([&] { return asymmetric(false, data, dataLen, key, out, outLen); });
}
