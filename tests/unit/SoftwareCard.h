#pragma once
// A stand-in for the card behind a card-backed key: a software private key made at
// test time signs and decrypts, as the card would. It records what it was asked to
// sign, and can be told to refuse or to answer wrongly.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/card/CardBackedKey.h"
#include "tests/unit/TestPki.h"
#include "util/OpenSslPtr.h"

namespace testcard {

using harbseal::EvpPkeyCtxPtr;
using harbseal::EvpPkeyPtr;

inline const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

inline EvpPkeyPtr reference(EVP_PKEY* key) {
  testpki::check(EVP_PKEY_up_ref(key) == 1, "key reference");
  return EvpPkeyPtr(key);
}

enum class CardFault {
  None,
  Throws,           // a std::exception, as the card layer throws on a refusal
  ThrowsNonStd,     // something that is no std::exception
  LongSignature,    // one byte more than the key allows
  GarbageSignature  // bytes that are no signature of the key's form
};

struct CardCall {
  int nid;
  std::string digest;
};

class SoftwareCard : public harbseal::CardKeyOperations {
 public:
  explicit SoftwareCard(EVP_PKEY* privateKey, CardFault fault = CardFault::None)
      : key_(reference(privateKey)), fault_(fault) {}

  std::string signDigest(int digestNid, const std::string& digest) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({digestNid, digest});
    }
    refuseIfTold();
    if (fault_ == CardFault::GarbageSignature) return std::string(8, '\x30');
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    testpki::check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1, "card sign init");
    testpki::check(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbynid(digestNid)) == 1, "card digest");
    if (EVP_PKEY_is_a(key_.get(), "RSA")) {
      testpki::check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "card padding");
    }
    size_t length = 0;
    testpki::check(EVP_PKEY_sign(ctx.get(), nullptr, &length, bytes(digest), digest.size()) == 1, "card size");
    std::string signature(length, '\0');
    testpki::check(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(digest),
                                 digest.size()) == 1,
                   "card sign");
    signature.resize(length);
    if (fault_ == CardFault::LongSignature) signature.insert(0, 1, '\x01');
    return signature;
  }

  std::string decrypt(const std::string& cipherText) override {
    decryptions_++;
    refuseIfTold();
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    testpki::check(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1, "card decrypt init");
    testpki::check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "card padding");
    size_t length = 0;
    testpki::check(EVP_PKEY_decrypt(ctx.get(), nullptr, &length, bytes(cipherText), cipherText.size()) == 1,
                   "card size");
    std::string plain(length, '\0');
    testpki::check(EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                                    bytes(cipherText), cipherText.size()) == 1,
                   "card decrypt");
    plain.resize(length);
    if (fault_ == CardFault::LongSignature) plain.assign(EVP_PKEY_get_size(key_.get()), 'x');
    return plain;
  }

  std::vector<CardCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int decryptions() const { return decryptions_; }

 private:
  void refuseIfTold() const {
    if (fault_ == CardFault::Throws) throw std::runtime_error("the card said no (6982)");
    if (fault_ == CardFault::ThrowsNonStd) throw 42;
  }

  EvpPkeyPtr key_;
  CardFault fault_;
  mutable std::mutex mutex_;
  std::vector<CardCall> calls_;
  std::atomic<int> decryptions_{0};
};

}  // namespace testcard
