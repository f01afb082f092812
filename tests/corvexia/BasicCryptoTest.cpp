// Basic signing, verification and asymmetric encryption with software keys, checked
// against OpenSSL's own operations.
#include "tests/corvexia/TestPki.h"
#include "corvexia/CorvexiaBasic.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

using namespace corvexia_test;
using harbseal::EvpMdCtxPtr;
using harbseal::EvpPkeyCtxPtr;
using harbseal::EvpPkeyPtr;

namespace {

using corvexia_test::kMechanisms;
using corvexia_test::Mechanism;


// OpenSSL's own PKCS#1 v1.5 signature of the data (digested unless `digest` is null).
Bytes referenceSignature(EVP_PKEY* key, const char* digest, const Bytes& data) {
  // The buffer has the key's maximum signature size. sigLen goes in as its capacity and comes back
  // as the length written.
  Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t sigLen = sig.size();
  // With no digest set on the context, the data itself is padded, without a DigestInfo around it.
  // The other branch hashes first and relies on PKCS#1 v1.5 being OpenSSL's default padding for
  // RSA keys.
  if (!digest) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, data.data(), data.size()), 1);
  } else {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_get_digestbyname(digest), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &sigLen, data.data(), data.size()), 1);
  }
  sig.resize(sigLen);
  return sig;
}

// Two RSA keys shared by the whole suite, since generating them is the slow part; a test must not
// change or free them. googletest builds a new fixture object for each test, so only the static
// members carry over.
class BasicCrypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() gives up the owning pointer, so TearDownTestSuite has to free both keys.
    key_ = rsaKey(2048).release();
    other_ = rsaKey(2048).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
  }
  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* other_ = nullptr;
  // Twelve bytes without a terminator. NullArgumentsAreRefused passes that length as a literal 12,
  // so the two must change together.
  const Bytes data_ = Bytes{'t', 'o', ' ', 'b', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd'};
};

// PKCS#1 v1.5 signing has no random part, so the library's signature can be compared byte for byte
// with OpenSSL's. The same signature is then verified against changed data and against another
// key.
TEST_F(BasicCrypto, SignsEveryMechanismLikeOpenSsl) {
  for (const Mechanism& m : kMechanisms) {
    SCOPED_TRACE(m.id);
    Bytes sig(256);
    uint32_t sigLen = static_cast<uint32_t>(sig.size());
    ASSERT_EQ(BasicSign(m.id, data_.data(), static_cast<uint32_t>(data_.size()), key_, sig.data(), &sigLen), 0u);
    sig.resize(sigLen);
    EXPECT_EQ(sig, referenceSignature(key_, m.digest, data_));

    EXPECT_EQ(BasicVerify(m.id, data_.data(), static_cast<uint32_t>(data_.size()), key_, sig.data(), sigLen), 0u);

    Bytes changed = data_;
    changed[0] ^= 1;
    // The failure code depends on the mechanism: those with a digest report VERIFY_FAILED, the raw
    // one SIGNATURE_INVALID.
    const uint32_t mismatch = m.digest ? CORVEXIA_VERIFY_FAILED : CORVEXIA_SIGNATURE_INVALID;
    EXPECT_EQ(BasicVerify(m.id, changed.data(), static_cast<uint32_t>(changed.size()), key_, sig.data(), sigLen),
              mismatch);
    // The other key is also 2048 bits, so the signature still has the right length and the refusal
    // comes from its content.
    EXPECT_EQ(BasicVerify(m.id, data_.data(), static_cast<uint32_t>(data_.size()), other_, sig.data(), sigLen),
              mismatch);
  }
}

// Mechanism 3 is refused in UnknownMechanismAndOversizedRawData, yet it gets a size here: the
// query is answered before the mechanism is judged.
TEST_F(BasicCrypto, SignatureSizeQuery) {
  // A null or short buffer asks for the size: 0 and the key's signature size.
  for (uint32_t mechanism : {CORVEXIA_MECH_RSA_PKCS, CORVEXIA_MECH_SHA256_RSA_PKCS, 3u}) {
    SCOPED_TRACE(mechanism);
    uint32_t len = 0;
    EXPECT_EQ(BasicSign(mechanism, data_.data(), static_cast<uint32_t>(data_.size()), key_, nullptr, &len), 0u);
    EXPECT_EQ(len, 256u);
    // One byte short of the 256 that a 2048-bit key needs. The call still returns 0 though it
    // reports more than the buffer holds, so a caller has to compare the length with its capacity
    // before using the signature.
    Bytes small(255);
    len = static_cast<uint32_t>(small.size());
    EXPECT_EQ(BasicSign(mechanism, data_.data(), static_cast<uint32_t>(data_.size()), key_, small.data(), &len), 0u);
    EXPECT_EQ(len, 256u);
  }
}

TEST_F(BasicCrypto, VerificationFailures) {
  Bytes sha1Sig(256);
  uint32_t len = 256;
  // This one SHA-1 signature serves the three checks below. Its DigestInfo is 35 bytes, 15 of
  // prefix and 20 of hash, against the 12 bytes of data.
  ASSERT_EQ(BasicSign(CORVEXIA_MECH_SHA1_RSA_PKCS, data_.data(), static_cast<uint32_t>(data_.size()), key_,
                      sha1Sig.data(), &len),
            0u);
  // A SHA-1 signature does not verify as SHA-256.
  EXPECT_EQ(BasicVerify(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), static_cast<uint32_t>(data_.size()), key_,
                        sha1Sig.data(), len),
            CORVEXIA_VERIFY_FAILED);

  // CKM_RSA_PKCS: the recovered bytes are the DigestInfo, longer than the data.
  EXPECT_EQ(BasicVerify(CORVEXIA_MECH_RSA_PKCS, data_.data(), static_cast<uint32_t>(data_.size()), key_,
                        sha1Sig.data(), len),
            CORVEXIA_SIGNATURE_INVALID);
  // A signature of the wrong size cannot be recovered.
  EXPECT_EQ(BasicVerify(CORVEXIA_MECH_RSA_PKCS, data_.data(), static_cast<uint32_t>(data_.size()), key_,
                        sha1Sig.data(), 100),
            CORVEXIA_SIGNATURE_INVALID);

  // The signature of empty data recovers to zero bytes.
  Bytes emptySig(256);
  len = 256;
  // Null data is accepted when its length is 0.
  ASSERT_EQ(BasicSign(CORVEXIA_MECH_RSA_PKCS, nullptr, 0, key_, emptySig.data(), &len), 0u);
  // Verifying zero bytes is reported as VERIFY_FAILED even against their own signature, not with
  // the SIGNATURE_INVALID that other raw mismatches give.
  EXPECT_EQ(BasicVerify(CORVEXIA_MECH_RSA_PKCS, data_.data(), 0, key_, emptySig.data(), len), CORVEXIA_VERIFY_FAILED);
}

TEST_F(BasicCrypto, UnknownMechanismAndOversizedRawData) {
  Bytes sig(256);
  uint32_t len = 256;
  for (uint32_t mechanism : {0u, 3u, 0x40u + 3, 0x250u}) {
    SCOPED_TRACE(mechanism);
    // The full capacity is set again for each mechanism, because a shorter one would turn the call
    // into a size query, which returns 0 even for an unknown mechanism.
    len = 256;
    EXPECT_EQ(BasicSign(mechanism, data_.data(), static_cast<uint32_t>(data_.size()), key_, sig.data(), &len),
              CORVEXIA_MECHANISM_INVALID);
    EXPECT_EQ(BasicVerify(mechanism, data_.data(), static_cast<uint32_t>(data_.size()), key_, sig.data(), 256),
              CORVEXIA_MECHANISM_INVALID);
  }
  // PKCS#1 v1.5 leaves at most the key size minus 11 bytes for the data.
  Bytes fits(245, 0x41), tooLong(246, 0x41);
  // 256 - 11 = 245 bytes is the longest raw input this key can sign; the 246 bytes below fail in
  // the signing itself, not as a size query.
  len = 256;
  EXPECT_EQ(BasicSign(CORVEXIA_MECH_RSA_PKCS, fits.data(), 245, key_, sig.data(), &len), 0u);
  len = 256;
  EXPECT_EQ(BasicSign(CORVEXIA_MECH_RSA_PKCS, tooLong.data(), 246, key_, sig.data(), &len), CORVEXIA_SIGN_FAILED);
}

// Encryption treats buffers differently from signing: a null buffer is a size query that returns
// 0, but a short one is an error that also reports the size needed.
TEST_F(BasicCrypto, EncryptDecryptRoundTripAndBuffers) {
  const Bytes secret = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  Bytes cipher(256);
  uint32_t len = 0;
  EXPECT_EQ(BasicAsymEncrypt(0, secret.data(), 8, key_, nullptr, &len), 0u);
  EXPECT_EQ(len, 256u);
  len = 255;
  EXPECT_EQ(BasicAsymEncrypt(0, secret.data(), 8, key_, cipher.data(), &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);

  len = 256;
  ASSERT_EQ(BasicAsymEncrypt(0, secret.data(), 8, key_, cipher.data(), &len), 0u);
  ASSERT_EQ(len, 256u);

  // OpenSSL decrypts what the library encrypted, with PKCS#1 v1.5 padding.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  // Decrypting with OpenSSL directly shows that the ciphertext is standard, which a round trip
  // through the library alone could not.
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  Bytes plain(256);
  size_t plainLen = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLen, cipher.data(), 256), 1);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(plainLen)), secret);

  // The output buffer has the key's size although the secret is only 8 bytes; outLen comes back as
  // the real length.
  Bytes out(256);
  uint32_t outLen = 256;
  ASSERT_EQ(BasicAsymDecrypt(0, cipher.data(), 256, key_, out.data(), &outLen), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), secret);

  outLen = 256;
  EXPECT_EQ(BasicAsymDecrypt(0, cipher.data(), 256, other_, out.data(), &outLen), CORVEXIA_DECRYPT_FAILED);
  // 100 bytes would hold the 8-byte secret, but decryption asks for room for a whole 256-byte
  // block whatever the plaintext's length.
  outLen = 100;
  EXPECT_EQ(BasicAsymDecrypt(0, cipher.data(), 256, key_, out.data(), &outLen), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(outLen, 256u);

  // One byte over the 245 that the padding leaves, as with raw signing.
  Bytes tooLong(246, 1);
  len = 256;
  EXPECT_EQ(BasicAsymEncrypt(0, tooLong.data(), 246, key_, cipher.data(), &len), CORVEXIA_ENCRYPT_FAILED);
}

// Each call leaves out one required pointer and keeps the buffer lengths plausible, so that the
// null is what gets refused.
TEST_F(BasicCrypto, NullArgumentsAreRefused) {
  uint32_t len = 256;
  Bytes buf(256);
  EXPECT_EQ(BasicSign(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), 12, nullptr, buf.data(), &len),
            CORVEXIA_ARGUMENT_NULL);
  EXPECT_EQ(BasicSign(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), 12, key_, buf.data(), nullptr),
            CORVEXIA_ARGUMENT_NULL);
  // A missing signature is an argument error, kept apart from the codes for a signature that does
  // not verify.
  EXPECT_EQ(BasicVerify(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), 12, key_, nullptr, 256), CORVEXIA_ARGUMENT_NULL);
  // The null input comes with a length of 12, so it cannot pass as empty data.
  EXPECT_EQ(BasicAsymEncrypt(0, nullptr, 12, key_, buf.data(), &len), CORVEXIA_ARGUMENT_NULL);
  EXPECT_EQ(BasicAsymDecrypt(0, buf.data(), 256, nullptr, buf.data(), &len), CORVEXIA_ARGUMENT_NULL);
}

}  // namespace
