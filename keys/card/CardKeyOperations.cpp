// The card operations of the card-key object: digest the card way, sign on the card,
// verify with the card's signature certificate, encrypt to the card's encipherment
// certificate and decrypt on the card.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "keys/card/CardKeyObject.h"
#include "corvexia/CorvexiaBasic.h"
#include "keys/card/CardSessionGuards.h"
#include "keys/card/pkcs11/TokenFailure.h"
#include "platform/ProcessSecrets.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

unsigned pointerText(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }



const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Checks a signature in software with the certificate's public key. A missing certificate, an
// unknown digest name and a malformed signature give false just as a mismatch does.
bool softwareVerify(X509* cert, const std::string& digestName, const std::string& data,
                    const std::string& signature) {
  if (!cert) return false;
  EvpPkeyPtr key(X509_get_pubkey(cert));
  const EVP_MD* md = EVP_get_digestbyname(digestName.c_str());
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !md || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so only 1
  // may count as valid.
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(data), data.size()) == 1;
}

// RSA PKCS#1 v1.5 with a key's own operation; false on any failure.
bool rsaCrypt(EVP_PKEY* key, bool encrypting, const std::string& in, std::vector<unsigned char>& out) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return false;
  if ((encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  // The caller sizes `out` beforehand: its size goes in as the capacity and comes back as the
  // bytes written, to which `out` is then cut.
  size_t length = out.size();
  int rc = encrypting ? EVP_PKEY_encrypt(ctx.get(), out.data(), &length, bytesOf(in), in.size())
                      : EVP_PKEY_decrypt(ctx.get(), out.data(), &length, bytesOf(in), in.size());
  if (rc != 1) return false;
  out.resize(length);
  return true;
}

}  // namespace

// Appends the raw digest to `out` and returns its length, or 0 with `out` untouched. The algorithm
// identifier picks the name: NID 65 (SHA-1 with RSA) gives SHA1 and 20 bytes, NID 668 (SHA-256
// with RSA) gives SHA256 and 32.
size_t CardKeyObject::digest(const std::string& data, std::string& out) const {
  const std::string name = moicaDigestName(record.signatureAlgorithmId);
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!md || EVP_Digest(data.data(), data.size(), value, &length, md, nullptr) != 1) return 0;
  out.append(reinterpret_cast<char*>(value), length);
  std::string hex;
  hexUpperBytes(value, length, hex);
  printLog("Moica digest:[%s]\n%s", data.c_str(), hex.c_str());
  return length;
}

// Hashes the data here and sends only the digest to the card. A missing key, an unsupported digest
// or a card failure inside the try returns 0 and leaves `out` as it was.
size_t CardKeyObject::sign(MoicaSession& session, const std::string& data, std::string& out,
                           const std::string& pin) {
  const int mechanism = signingMechanism();
  printLog("加簽, 演算法為:%x, %d", static_cast<unsigned>(mechanism), mechanism);
  // The login must precede privateKey, which searches the session's open card session, and must
  // last until the card has signed.
  PinLogin login(session, pin);
  std::string signature;
  try {
    const std::optional<CardPrivateKey> key = privateKey(session, true);
    if (!key) return 0;
    // The key's type decides how the certificate's algorithm is read: with SHA-384 an EC key gets
    // NID_sha384, while an RSA key gets NID_undef, so `md` stays null and the method returns 0.
    const int digestNid = signingDigest(key->type);
    const EVP_MD* md = digestNid == NID_undef ? nullptr : EVP_get_digestbynid(digestNid);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), value, &length, md, nullptr) != 1) return 0;
    // The login callback holds `session` and `pin` by reference, so it must not be kept beyond
    // this call.
    signature = signDigestOnCard(*session.cardSession(), *key,
                                 digestNid, std::string(reinterpret_cast<char*>(value), length),
                                 contextLoginFor(session, pin));
  } catch (const pkcs11::TokenFailure& failure) {
    printLog("C_Sign err=%x", static_cast<unsigned>(failure.result()));
    session.noteFailure(failure, session.selected());
    return 0;
  }
  out.append(signature);
  printLog("加簽完成, 長度:%d", static_cast<int>(signature.size()));
  return signature.size();
}

// The check runs in software on both paths. With a public session open, the card's signature
// certificate decides; `cert` counts only when that session cannot be opened.
bool CardKeyObject::verify(MoicaSession& session, const std::string& data, const std::string& signature,
                           X509* cert) {
  X509* chosen = cert ? cert : signatureCert.get();
  const int mechanism = signingMechanism();
  PublicSession card(session);
  if (card.result() == 0) {
    if (!signPublicKey && signatureCert) signPublicKey.reset(X509_get_pubkey(signatureCert.get()));
    printLog("讀取MOICA中憑證getSignPublicKey KEY, %d,%x", slotNumber, pointerText(signPublicKey.get()));
    printLog("驗簽, 演算法為:%x", static_cast<unsigned>(mechanism));
    bool valid = false;
    if (signPublicKey) {
      // The public key's type stands in for the card's key type, so verification picks the same
      // digest that sign used.
      const int digestNid = signingDigest(EVP_PKEY_is_a(signPublicKey.get(), "EC") ? CKK_EC : CKK_RSA);
      const char* name = digestNid == NID_undef ? nullptr : OBJ_nid2sn(digestNid);
      valid = name && softwareVerify(signatureCert.get(), name, data, signature);
    }
    printLog("驗簽, 結果:%d (0為OK)", valid ? 0 : static_cast<int>(CORVEXIA_VERIFY_FAILED));
    return valid;
  }
  // Without any certificate the algorithm is 0, which maps to SHA256, and softwareVerify then
  // returns false for the null certificate.
  const int algorithm = chosen ? X509_get_signature_nid(chosen) : 0;
  const std::string name = moicaDigestName(algorithm);
  printLog("驗簽, 演算法為:%x,%s", static_cast<unsigned>(algorithm), name.c_str());
  const bool valid = softwareVerify(chosen, name, data, signature);
  printLog("驗簽, 結果:%d (0為OK)", valid ? 0 : 1);
  return valid;
}

size_t CardKeyObject::encrypt(MoicaSession& session, const std::string& data, std::string& out,
                           EVP_PKEY* publicKey) {
  printLog("進行資料加密, RSA, 無其它演算法");
  // A null key passes this check, so a missing encipherment certificate is reported further down
  // as EM0077 rather than as a wrong key type.
  failUnlessRsa(publicKey ? publicKey : enciphermentPublicKey());
  // RSA output is as long as the modulus, not the data: a 2048-bit key turns up to 245 bytes (256
  // less 11 of padding) into 256. The spare 4096 bytes leave room for that, and longer data fails
  // with EM0071.
  std::vector<unsigned char> cipher(data.size() + 4096);
  if (publicKey) {
    printLog("進行資料加密, OPENSSL API");
    if (!rsaCrypt(publicKey, true, data, cipher)) fail("EM0071", "進行資料加密, 過程錯誤");
    out.append(reinterpret_cast<char*>(cipher.data()), cipher.size());
    printLog("進行資料加簽, 長度: %d --> %d", static_cast<int>(data.size()), static_cast<int>(cipher.size()));
    return cipher.size();
  }
  PublicSession card(session);
  printLog("進行資料加密, MOICA API");
  // This key comes from the certificate read at construction, so the encryption does not depend on
  // the session's result.
  EVP_PKEY* key = enciphermentPublicKey();
  if (!key) fail("EM0077", "進行資料加密, 但無有效金鑰");
  if (!rsaCrypt(key, true, data, cipher)) {
    printLog("加密錯誤 %x", CORVEXIA_ENCRYPT_FAILED);
    raise("EM0071");
  }
  out.append(reinterpret_cast<char*>(cipher.data()), cipher.size());
  printLog("進行資料加簽, 長度: %d --> %d", static_cast<int>(data.size()), static_cast<int>(cipher.size()));
  return cipher.size();
}

// Unlike sign, failure here throws, carrying the report lines gathered on the way.
size_t CardKeyObject::decrypt(MoicaSession& session, const std::string& cipherText, std::string& out,
                              const std::string& pin) {
  printLog("資料解密");
  failUnlessRsa(enciphermentCert ? X509_get0_pubkey(enciphermentCert.get()) : nullptr);
  // Stays -1 until a key is found: the report shows ffffffff when there was no key and 0 when the
  // key was there but decryption gave nothing.
  int code = -1;
  std::string plain;
  std::vector<std::string> lines;
  {
    // The inner block ends the login's scope before the outcome is reported or thrown.
    PinLogin login(session, pin);
    std::optional<CardPrivateKey> key;
    try {
      key = privateKey(session, false);
    } catch (const pkcs11::TokenFailure& failure) {
      // A failed lookup leaves `key` empty and so ends in the same branch as a key that is not
      // there.
      session.noteFailure(failure, session.selected());
    }
    if (key) {
      code = 0;
      try {
        plain = decryptOnCard(*session.cardSession(), *key, cipherText, contextLoginFor(session, pin));
      } catch (const pkcs11::TokenFailure& failure) {
        session.noteFailure(failure, session.selected());
      }
    } else {
      lines.push_back(reportMessage("讀取解密KEY錯誤"));
    }
  }
  // Empty plaintext is the sole failure test, so a message that decrypts to zero bytes throws as
  // well.
  if (plain.empty()) {
    lines.push_back(reportMessage("資料解密錯誤, MOICA=%x", static_cast<unsigned>(code)));
    printLog("資料完成, 長度==%d", 0);
    throw ErrorCode::uncoded("the card did not decrypt", static_cast<uint32_t>(code), std::move(lines));
  }
  out.append(plain);
  wipe(plain);
  printLog("資料完成, 長度==%d", static_cast<int>(out.size()));
  return out.size();
}

}  // namespace harbseal
