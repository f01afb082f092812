/*
 * Makes digests and signatures, verifies them and decrypts RSA blocks through OpenSSL's EVP
 * interface. Signing and verifying both choose the digest from the certificate's signature
 * algorithm by way of digestName, so they agree when given the same certificate. Output is
 * appended to the caller's string only after the operation has succeeded. Digest and signing
 * functions report failure as length 0, verification as false, and decryption through fail.
 */
#include "pki/KeyOperations.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "util/ErrorCode.h"
#include "util/Log.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

std::string digestName(int number) {
  // Any number without a case below gives SHA1, including the 0 that callers pass when there is no
  // certificate.
  const char* name = "SHA1";
  switch (number) {
    case 5: name = "MD5"; break;
    case 64:
    case 668:
    case 672:
    case 794:
    case 799:
    case 803: name = "SHA256"; break;
    case 66: name = "SHA512"; break;
    default: break;
  }
  printLog("Sign alogrithm:%s", name);
  return name;
}

size_t digestWith(const std::string& data, const std::string& name, std::string& out) {
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!md || !context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return 0;
  }
  out.append(reinterpret_cast<const char*>(digest), length);
  return length;
}

size_t digestForCertificate(X509* cert, const std::string& data, std::string& out) {
  return digestWith(data, digestName(cert ? X509_get_signature_nid(cert) : 0), out);
}

size_t signWithKey(X509* cert, EVP_PKEY* key, const std::string& data, std::string& out) {
  if (!key) return 0;
  const EVP_MD* md =
      EVP_get_digestbyname(digestName(cert ? X509_get_signature_nid(cert) : 0).c_str());
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!md || !context || EVP_DigestSignInit(context.get(), nullptr, md, nullptr, key) != 1) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t length = 0;
  // The first call only asks for the largest possible signature size, so that the buffer can be
  // made before signing.
  if (EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1) return 0;
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes, data.size()) != 1) {
    return 0;
  }
  // The second call sets the true length, which may be smaller: an ECDSA signature on P-256 needs
  // up to 72 bytes but often takes 70 or 71.
  signature.resize(length);
  out += signature;
  return length;
}

bool verifyWithCertificate(X509* cert, const std::string& data, const std::string& signature) {
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const EVP_MD* md = EVP_get_digestbyname(digestName(X509_get_signature_nid(cert)).c_str());
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!key || !md || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  int result = EVP_DigestVerify(context.get(),
                                reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  // EVP_DigestVerify can return a negative value on error as well as 0 for a mismatch, so only
  // exactly 1 counts as verified.
  return result == 1;
}

size_t decryptKeyBlock(EVP_PKEY* key, const std::string& block, std::string& out) {
  EvpPkeyCtxPtr context(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
  const auto* input = reinterpret_cast<const unsigned char*>(block.data());
  size_t length = 0;
  // The order matters: padding can be set only on a context initialised for decryption. A null key
  // gives no context and reaches the same failure path as a bad block.
  bool ok = context && EVP_PKEY_decrypt_init(context.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(context.get(), nullptr, &length, input, block.size()) == 1;
  std::string plain;
  if (ok) {
    plain.resize(length);
    ok = EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          input, block.size()) == 1;
  }
  if (!ok) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    printLog("解密失敗 %s\n", reason);
    fail("EM0076", "解密失敗");
  }
  // The size query gives the modulus size, 256 bytes for a 2048-bit key, while a decrypted 32-byte
  // key sets length to 32.
  plain.resize(length);
  out += plain;
  // The plaintext is a key: no copy of it is left in freed memory.
  OPENSSL_cleanse(plain.data(), plain.size());
  return length;
}

}  // namespace harbseal
