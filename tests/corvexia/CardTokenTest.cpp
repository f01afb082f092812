// The token library against SoftHSM2: slots, login, keys and certificates by ID and by
// key usage, and card-backed keys whose private operations run on the token. Every
// signature made on the token is checked by OpenSSL's software verification.
#include "tests/corvexia/TestPki.h"
#include "corvexia/CorvexiaBasic.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cctype>
#include <set>
#include <stdexcept>

using namespace corvexia_test;
using harbseal::BioPtr;
using harbseal::CmsPtr;
using harbseal::EvpMdCtxPtr;
using harbseal::EvpPkeyCtxPtr;
using harbseal::EvpPkeyPtr;
using harbseal::X509Ptr;

namespace {

using corvexia_test::kMechanisms;
using corvexia_test::Mechanism;

// Builds two throwaway SoftHSM2 tokens once for the suite and runs the library's PKCS11 calls
// against them. Suite set-up makes RSA keys, issues their certificates from a test CA, imports
// them with command-line tools and finds the token slots by label. Each test opens the module into
// its own ctx_, and those that need objects log in to one slot. What comes back is compared with
// the key pairs and certificates kept in memory, so expected values do not depend on the token.
// SOFTHSM2_CONF has to be set before the tools or the module run, and a session is logged out
// before the library is closed.
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// The same PIN initialises the tokens, authorises the imports and is used by login(). The
// wrong-PIN test needs a value that differs from it.
const char* const kPin = "123456";


// One key pair (or a certificate alone) placed on a token.
struct TokenEntry {
  // Holds the token's label and not a slot number, because slot numbers are known only after the
  // tokens have been initialised.
  std::string token;
  std::string id;  // CKA_ID bytes
  std::string commonName;
  std::string keyUsage;
  // When false only the certificate is imported. A key pair is still generated, since the
  // certificate needs a public key.
  bool withKey;
  // The owning pointers make an entry move-only, so it has to be moved into entries_.
  EvpPkeyPtr key;
  X509Ptr cert;
};

// OpenSSL's software verification of a PKCS#1 v1.5 signature with a public key.
bool softwareVerifies(EVP_PKEY* publicKey, const char* digest, const Bytes& data, const Bytes& sig) {
  // A null digest name means that no hash and no DigestInfo are expected: the signed bytes are
  // recovered from the signature and compared with the data itself.
  if (!digest) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    // The buffer must hold at least a modulus length, which is 256 bytes for the 2048-bit keys
    // here. n goes in as the capacity and comes back as the recovered length.
    Bytes recovered(512);
    size_t n = recovered.size();
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, sig.data(), sig.size()) != 1)
      return false;
    // Without the cut to n the comparison would fail on size alone: a 36-byte digest comes back as
    // n = 36 in a 512-byte buffer.
    recovered.resize(n);
    return recovered == data;
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Both calls are compared with 1 because OpenSSL may report errors as negative numbers, which
  // would count as true. With no padding set, an RSA key is verified with PKCS#1 v1.5.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_get_digestbyname(digest), nullptr, publicKey) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// The empty check is needed because all_of is true for an empty range. Taking unsigned char keeps
// negative values away from isxdigit.
bool isHex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// "<call> err=<hex code>\n", the line the library prints when the token refuses.
bool isTokenErrorLine(const std::string& line, const std::string& call) {
  const std::string prefix = call + " err=";
  return line.size() > prefix.size() + 1 && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '\n' &&
         isHex(line.substr(prefix.size(), line.size() - prefix.size() - 1));
}

// The static members hold what is slow to make, the tokens, keys and certificates, and are shared
// by the suite's tests, which must leave them unchanged. ctx_ is new for each test because
// GoogleTest builds a fresh fixture object every time.
class CardToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before anything else because check() builds its error message from dir_.
    dir_ = new TempDir;
    const std::string log = dir_->file("setup.log");
    // Pointing the token directory into the temporary directory keeps tokens already on the
    // machine out of the run. The exact slot count expected later depends on that.
    writeFile(dir_->file("softhsm2.conf"), "directories.tokendir = " + dir_->file("tokens") +
                                               "\nobjectstore.backend = file\nlog.level = ERROR\n");
    run("mkdir " + dir_->file("tokens"), log);
    // The child processes inherit the variable and the module loaded into this process reads it
    // too, so it comes before the first tool call. The final 1 replaces a value set outside.
    setenv("SOFTHSM2_CONF", dir_->file("softhsm2.conf").c_str(), 1);

    // release() hands ownership to the raw static pointer, which TearDownTestSuite frees.
    caKey_ = rsaKey().release();
    CertRequest ca;
    ca.subject = {{"C", "TW"}, {"O", "Harbseal Test CA"}, {"CN", "Card CA"}};
    ca.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign,cRLSign"}};
    // No issuer is passed, so the certificate is signed with its own key. It has to exist before
    // add runs, as the lambda signs with ca_ and caKey_.
    ca_ = makeCert(ca, caKey_).release();

    entries_ = new std::vector<TokenEntry>;
    auto add = [](const std::string& token, const std::string& id, const std::string& cn, const std::string& usage,
                  bool withKey) {
      // The values are given in the order of TokenEntry's members, so reordering the struct breaks
      // this line. The certificate stays null until makeCert below.
      TokenEntry entry{token, id, cn, usage, withKey, rsaKey(), nullptr};
      CertRequest request;
      request.subject = {{"C", "TW"}, {"CN", cn}};
      // The number of entries so far keeps serials under the one CA distinct: the first entry gets
      // "10" and the sixth "15", read as hex digits.
      request.serialHex = std::to_string(entries_->size() + 10);
      request.extensions = {{"keyUsage", "critical," + usage}};
      entry.cert = makeCert(request, entry.key.get(), ca_, caKey_);
      entries_->push_back(std::move(entry));
    };
    // A card with the usual IDs.
    add("CARD", "SIGN", "Card Signer", "digitalSignature,nonRepudiation", true);
    // keyEncipherment and dataEncipherment are bits 2 and 3 of keyUsage, counted from the top,
    // which gives 0x20 + 0x10 = 0x30.
    add("CARD", "KEYX", "Card Encipherer", "keyEncipherment,dataEncipherment", true);
    // A card whose objects are found only by their certificates' key usage.
    add("FALLBACK", "\x01", "Both Usages", "digitalSignature,nonRepudiation", false);
    // digitalSignature alone is the byte 0x80. "Both Usages" above adds nonRepudiation, 0x40, and
    // so has 0xC0.
    add("FALLBACK", "\x02", "Signer", "digitalSignature", true);
    // decipherOnly is bit 8 and needs a second byte, so this usage is 80 80. A search that looked
    // only at the first byte would take it for "Signer".
    add("FALLBACK", "\x04", "Two Usage Bytes", "digitalSignature,decipherOnly", true);
    add("FALLBACK", "\x03", "Encipherer", "keyEncipherment,dataEncipherment", true);

    // --free takes an uninitialised slot, and SoftHSM2 offers a new free one after each
    // initialisation. Two rounds therefore leave two tokens and one empty slot.
    for (const char* token : {"CARD", "FALLBACK"})
      check(run(std::string("softhsm2-util --init-token --free --label ") + token + " --pin " + kPin +
                    " --so-pin 12345678",
                log),
            "token initialisation");
    // The index names the files and the labels, so the third entry, which has no key, leaves
    // object2.der and cert2 but no object2.pem.
    for (size_t i = 0; i < entries_->size(); ++i) {
      const TokenEntry& entry = (*entries_)[i];
      // Both tools take the ID as hex digits, so "SIGN" is passed as the bytes 53 49 47 4E. Key
      // and certificate get the same ID, which is what ties them together on the token.
      const std::string idHex = hex(Bytes(entry.id.begin(), entry.id.end()));
      const std::string base = dir_->file("object" + std::to_string(i));
      writeFile(base + ".der", derOf(entry.cert.get()));
      if (entry.withKey) {
        writeFile(base + ".pem", privateKeyPem(entry.key.get()));
        check(run("softhsm2-util --import " + base + ".pem --token " + entry.token + " --label key" +
                      std::to_string(i) + " --id " + idHex + " --pin " + kPin,
                  log),
              "key import");
      }
      // The certificate is stored without asking for a private object, so the public-session test
      // can read it without a PIN.
      check(run(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label " + entry.token +
                    " --login --pin " + kPin + " --write-object " + base + ".der --type cert --id " + idHex +
                    " --label cert" + std::to_string(i),
                log),
            "certificate import");
    }

    // Slot IDs change when tokens are initialised: find them by label.
    PKCS11 ctx = {nullptr, nullptr, nullptr};
    check(InitLibrary(kSoftHsm, &ctx) == 0, "InitLibrary");
    uint32_t slots[8];
    // Goes in as the capacity of slots and comes back as the number of slots found.
    uint32_t count = 8;
    check(GetSlotID(&ctx, slots, &count) == 0, "GetSlotID");
    slotCount_ = count;
    for (uint32_t i = 0; i < count; ++i) {
      // A PKCS#11 token label is a 32-byte field. One more byte leaves room for the NUL that the
      // comparison below relies on.
      char label[33];
      uint32_t len = sizeof label;
      // The empty slot is listed too. A slot whose label cannot be read or matches neither name is
      // passed over, and the check after the loop catches a token that was not found.
      if (GetTokenLabel(&ctx, slots[i], label, &len) == 0) {
        if (std::string(label) == "CARD") cardSlot_ = slots[i];
        if (std::string(label) == "FALLBACK") fallbackSlot_ = slots[i];
      }
    }
    // This context belongs to set-up alone. It is closed so that the first test's SetUp starts
    // from an unloaded library.
    CloseLibrary(&ctx);
    check(cardSlot_ != kNoSlot && fallbackSlot_ != kNoSlot, "token slots");
  }

  // The statics are raw pointers, so they are released by hand. delete and the OpenSSL free
  // functions accept null, which covers members that set-up did not reach.
  static void TearDownTestSuite() {
    delete entries_;
    X509_free(ca_);
    EVP_PKEY_free(caKey_);
    delete dir_;
  }

  // Throws because an ASSERT would return only from this helper and let set-up carry on with a
  // half-built token.
  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("SoftHSM2 set-up failed: ") + what + ", see " + dir_->file("setup.log"));
  }
  // Takes exit codes, where 0 is success, while comparison results go to the bool overload. A
  // library code of type uint32_t fits both equally and would not compile, hence the "== 0" at
  // those calls.
  static void check(int exitCode, const char* what) { check(exitCode == 0, what); }

  // The reference stays valid through the tests because entries_ no longer grows after set-up.
  // Common names must be unique, as the first match is returned.
  static const TokenEntry& entry(const std::string& commonName) {
    for (const TokenEntry& e : *entries_)
      if (e.commonName == commonName) return e;
    throw std::runtime_error("no entry " + commonName);
  }

  static std::string commonNameOf(X509* cert) {
    // Zero-filled so that a subject without a common name gives an empty string, since the OpenSSL
    // call then writes nothing.
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return cn;
  }

  void SetUp() override { ASSERT_EQ(InitLibrary(kSoftHsm, &ctx_), 0u); }
  void TearDown() override {
    // Tests without a login have no session, and neither do those that logged out themselves. This
    // relies on LogoutToken clearing the session field.
    if (ctx_.session) {
      EXPECT_EQ(LogoutToken(&ctx_), 0u);
    }
    // KeyOutlivingTheModuleFailsInsteadOfCrashing has already closed the library when this runs,
    // so a second close of the same context must return 0 as well.
    EXPECT_EQ(CloseLibrary(&ctx_), 0u);
  }

  void login(uint32_t slot) { ASSERT_EQ(LoginToken(&ctx_, slot, kPin, nullptr), 0u); }

  // Marks a slot that was not found. Zero would not do, because it can be a real slot ID.
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
  static inline TempDir* dir_ = nullptr;
  static inline std::vector<TokenEntry>* entries_ = nullptr;
  static inline EVP_PKEY* caKey_ = nullptr;
  static inline X509* ca_ = nullptr;
  static inline uint32_t cardSlot_ = kNoSlot;
  static inline uint32_t fallbackSlot_ = kNoSlot;
  static inline uint32_t slotCount_ = 0;

  PKCS11 ctx_ = {nullptr, nullptr, nullptr};
  // Exactly 16 bytes long. Some tests pass the literal 16 as its length, so a change to the text
  // must keep that size or change them too.
  const Bytes data_ = Bytes{'d', 'o', 'c', 'u', 'm', 'e', 'n', 't', ' ', 't', 'o', ' ', 's', 'i', 'g', 'n'};
};

TEST_F(CardToken, SlotsAndTokenTexts) {
  char text[80];
  uint32_t len = sizeof text;
  ASSERT_EQ(GetLibraryDesc(&ctx_, text, &len), 0u);
  EXPECT_STREQ(text, "Implementation of PKCS11");
  EXPECT_EQ(len, 24u);

  EXPECT_EQ(slotCount_, 3u);  // two tokens and the free slot
  // The length is both capacity and result, so it is set again before each call.
  len = sizeof text;
  ASSERT_EQ(GetSlotDesc(&ctx_, cardSlot_, text, &len), 0u);
  // rfind with position 0 is a starts-with test. The digits after 0x differ from run to run.
  EXPECT_EQ(std::string(text, len).rfind("SoftHSM slot ID 0x", 0), 0u) << text;
  EXPECT_EQ(IsTokenPresent(&ctx_, cardSlot_), 1u);

  // "CARD" needs five bytes with its NUL. A capacity of 4 is refused, yet the length reported is
  // 4, so a caller must add one for the retry, as the next call does.
  len = 4;
  EXPECT_EQ(GetTokenLabel(&ctx_, cardSlot_, text, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  len = 5;
  ASSERT_EQ(GetTokenLabel(&ctx_, cardSlot_, text, &len), 0u);
  EXPECT_STREQ(text, "CARD");

  len = sizeof text;
  ASSERT_EQ(GetTokenSerialNumber(&ctx_, cardSlot_, text, &len), 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_TRUE(isHex(std::string(text, len))) << text;
}

TEST_F(CardToken, PublicSessionReadsCertificatesButNoKeys) {
  // A null PIN opens a session without logging in. Certificates are visible in it and private keys
  // are not.
  ASSERT_EQ(LoginToken(&ctx_, cardSlot_, nullptr, nullptr), 0u);
  // Starts at a value that neither call should give, so an unwritten count would be noticed.
  uint32_t count = 99;
  ASSERT_EQ(GetCertNum(&ctx_, &count), 0u);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(GetKeyNum(&ctx_, &count), 0u);
  EXPECT_EQ(count, 0u);

  X509* cert = nullptr;
  ASSERT_EQ(GetCert(&ctx_, reinterpret_cast<const unsigned char*>("SIGN"), 4, &cert), 0u);
  X509Ptr owned(cert);
  EXPECT_EQ(derOf(cert), derOf(entry("Card Signer").cert.get()));

  EVP_PKEY* key = nullptr;
  // The key is on the card, but without a login it is reported just like an ID that does not
  // exist.
  EXPECT_EQ(GetKey(&ctx_, reinterpret_cast<const unsigned char*>("SIGN"), 4, &key), CORVEXIA_NO_OBJECT);
  EXPECT_EQ(key, nullptr);
}

TEST_F(CardToken, WrongPinFailsQuietlyAndTheRightOneOpensTheKeys) {
  // Preset to a non-zero value so that the 0 expected below must have been written by LoginToken.
  uint32_t deviceError = 0xABCD;
  testing::internal::CaptureStdout();
  const uint32_t rc = LoginToken(&ctx_, cardSlot_, "654321", &deviceError);
  // Text printed through C stdio may still be buffered. Without the flush it could miss the
  // capture and the check for silence would prove nothing.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rc, 0xDA0000A0u);  // CKR_PIN_INCORRECT
  EXPECT_EQ(deviceError, 0u);  // SoftHSM2 has no status word
  // A null session lets login() below use the same context again and makes TearDown skip the
  // logout if the test stops here.
  EXPECT_EQ(ctx_.session, nullptr);

  login(cardSlot_);
  uint32_t count = 0;
  ASSERT_EQ(GetKeyNum(&ctx_, &count), 0u);
  ASSERT_EQ(count, 2u);
  // A set, because the order in which a token lists its keys is not fixed.
  std::set<std::string> ids;
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char id[256];
    uint32_t len = sizeof id;
    ASSERT_EQ(GetKeyID(&ctx_, i, id, &len), 0u);
    ids.insert(std::string(reinterpret_cast<char*>(id), len));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"SIGN", "KEYX"}));
  unsigned char id[4];
  // IDs are raw bytes without a NUL: the four-byte ID is refused at capacity 3, and the length
  // comes back as exactly 4.
  uint32_t len = 3;
  EXPECT_EQ(GetKeyID(&ctx_, 0, id, &len), CORVEXIA_BUFFER_TOO_SMALL_ENUM);
  EXPECT_EQ(len, 4u);
  len = 4;
  // With two keys the valid indexes are 0 and 1, so 2 is the first one out of range. The buffer is
  // large enough here, which leaves the index as the only reason to fail.
  EXPECT_EQ(GetKeyID(&ctx_, 2, id, &len), CORVEXIA_INDEX_RANGE);
}

TEST_F(CardToken, SignatureAndEnciphermentObjectsById) {
  login(cardSlot_);
  X509* signCert = nullptr;
  X509* keyxCert = nullptr;
  ASSERT_EQ(GetSignatureCert(&ctx_, &signCert), 0u);
  ASSERT_EQ(GetEnciphermentCert(&ctx_, &keyxCert), 0u);
  X509Ptr ownedSign(signCert), ownedKeyx(keyxCert);
  EXPECT_EQ(commonNameOf(signCert), "Card Signer");
  EXPECT_EQ(commonNameOf(keyxCert), "Card Encipherer");
  EXPECT_EQ(VerifyCert(signCert, ca_), 0u);

  EVP_PKEY* signKey = nullptr;
  EVP_PKEY* keyxKey = nullptr;
  ASSERT_EQ(GetSignatureKey(&ctx_, &signKey), 0u);
  ASSERT_EQ(GetEnciphermentKey(&ctx_, &keyxKey), 0u);
  EvpPkeyPtr ownedSignKey(signKey), ownedKeyxKey(keyxKey);
  // EVP_PKEY_eq compares the public parts, so it works although the private key stays on the
  // token. It shows that key and certificate with the same ID belong together.
  EXPECT_EQ(EVP_PKEY_eq(signKey, X509_get0_pubkey(signCert)), 1);
  EXPECT_EQ(EVP_PKEY_eq(keyxKey, X509_get0_pubkey(keyxCert)), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(signKey), 2048);
}

TEST_F(CardToken, KeyUsageFallbackMatchesTheWholeByte) {
  login(fallbackSlot_);
  struct Case {
    unsigned char usage;
    uint32_t code;
    std::string commonName;
  };
  // The bits 0x40 and 0x20 are set in certificates on this token, but not alone. A search that
  // tested single bits would find something for them, while a compare of the whole value must find
  // nothing.
  const Case cases[] = {
      {0x80, 0, "Signer"},           // not "Both Usages" (0xC0), not the two-byte usage
      {0x30, 0, "Encipherer"},
      {0xC0, 0, "Both Usages"},
      {0x40, CORVEXIA_NO_OBJECT, ""},
      {0x20, CORVEXIA_NO_OBJECT, ""},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number, since an unsigned char would be written as a
    // character.
    SCOPED_TRACE(static_cast<int>(c.usage));
    X509* cert = nullptr;
    ASSERT_EQ(GetCertByKU(&ctx_, &cert, c.usage), c.code);
    X509Ptr owned(cert);
    // A failed lookup must leave cert null, which gives the empty name in the table.
    EXPECT_EQ(cert ? commonNameOf(cert) : "", c.commonName);
  }

  X509* cert = nullptr;
  // This token has no object with the ID "SIGN", so the result has to come from the key usage
  // 0x80. The encipherment call below finds 0x30 in the same way.
  ASSERT_EQ(GetSignatureCert(&ctx_, &cert), 0u);
  // The temporary X509Ptr owns the certificate until the end of the statement, after commonNameOf
  // has copied the name out. That leaves cert free for the next call.
  EXPECT_EQ(commonNameOf(X509Ptr(cert).get()), "Signer");
  ASSERT_EQ(GetEnciphermentCert(&ctx_, &cert), 0u);
  EXPECT_EQ(commonNameOf(X509Ptr(cert).get()), "Encipherer");

  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetSignatureKey(&ctx_, &key), 0u);
  EvpPkeyPtr signKey(key);
  EXPECT_EQ(EVP_PKEY_eq(signKey.get(), X509_get0_pubkey(entry("Signer").cert.get())), 1);
  Bytes sig(256);
  uint32_t sigLen = 256;
  ASSERT_EQ(BasicSign(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), static_cast<uint32_t>(data_.size()), signKey.get(),
                      sig.data(), &sigLen),
            0u);
  sig.resize(sigLen);
  EXPECT_TRUE(softwareVerifies(X509_get0_pubkey(entry("Signer").cert.get()), "SHA256", data_, sig));

  ASSERT_EQ(GetEnciphermentKey(&ctx_, &key), 0u);
  EvpPkeyPtr keyxKey(key);
  EXPECT_EQ(EVP_PKEY_eq(keyxKey.get(), X509_get0_pubkey(entry("Encipherer").cert.get())), 1);

  // The certificate with 0xC0 has no key: GetKey's code comes back, with no key.
  key = reinterpret_cast<EVP_PKEY*>(&sigLen);
  EXPECT_EQ(GetKeyByKU(&ctx_, &key, 0xC0), CORVEXIA_NO_OBJECT);
  EXPECT_EQ(key, nullptr);
  // No certificate has exactly 0x40, whereas for 0xC0 one exists without a key. Both cases give
  // the same code.
  EXPECT_EQ(GetKeyByKU(&ctx_, &key, 0x40), CORVEXIA_NO_OBJECT);

  // On this token there is no "SIGN" object to take first.
  EXPECT_EQ(GetCert(&ctx_, reinterpret_cast<const unsigned char*>("SIGN"), 4, &cert), CORVEXIA_NO_OBJECT);
}

TEST_F(CardToken, CardSignaturesVerifyInSoftware) {
  login(cardSlot_);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetSignatureKey(&ctx_, &key), 0u);
  EvpPkeyPtr cardKey(key);
  const TokenEntry& signer = entry("Card Signer");
  EVP_PKEY* certKey = X509_get0_pubkey(signer.cert.get());

  uint32_t sigLen = 0;
  // A null output buffer asks for the size only: 0 is returned and the length becomes the 256
  // bytes of a 2048-bit signature.
  EXPECT_EQ(BasicSign(CORVEXIA_MECH_RSA_PKCS, data_.data(), 16, cardKey.get(), nullptr, &sigLen), 0u);
  EXPECT_EQ(sigLen, 256u);

  // m.digest is handed to softwareVerifies, where a null name selects the comparison with the raw
  // data.
  for (const Mechanism& m : kMechanisms) {
    SCOPED_TRACE(m.id);
    Bytes sig(256);
    sigLen = static_cast<uint32_t>(sig.size());
    ASSERT_EQ(BasicSign(m.id, data_.data(), static_cast<uint32_t>(data_.size()), cardKey.get(), sig.data(), &sigLen),
              0u);
    sig.resize(sigLen);
    EXPECT_TRUE(softwareVerifies(certKey, m.digest, data_, sig));
    EXPECT_EQ(BasicVerify(m.id, data_.data(), static_cast<uint32_t>(data_.size()), certKey, sig.data(), sigLen), 0u);
    // Verification with the card-backed key stays in software and agrees.
    EXPECT_EQ(BasicVerify(m.id, data_.data(), static_cast<uint32_t>(data_.size()), cardKey.get(), sig.data(), sigLen),
              0u);
  }
}

TEST_F(CardToken, CardKeyServesOpenSslSigningAndCms) {
  login(cardSlot_);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetSignatureKey(&ctx_, &key), 0u);
  EvpPkeyPtr cardKey(key);
  X509* signCert = entry("Card Signer").cert.get();
  EVP_PKEY* certKey = X509_get0_pubkey(signCert);

  // EVP digest signing.
  Bytes sig(256);
  size_t sigLen = sig.size();
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  // OpenSSL hashes the data in software, and the private operation goes through the card-backed
  // key to the token.
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha384(), nullptr, cardKey.get()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &sigLen, data_.data(), data_.size()), 1);
  sig.resize(sigLen);
  EXPECT_TRUE(softwareVerifies(certKey, "SHA384", data_, sig));

  // The 36-byte MD5+SHA-1 digest is signed without a DigestInfo.
  Bytes digest(36, 0x5A);
  Bytes tlsSig(256);
  size_t tlsSigLen = tlsSig.size();
  EvpPkeyCtxPtr signCtx(EVP_PKEY_CTX_new(cardKey.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(signCtx.get()), 1);
  // This digest choice fixes the input at 36 bytes, 16 for MD5 and 20 for SHA-1. The null digest
  // name further down then demands that exactly those bytes are recovered, which a DigestInfo
  // header would prevent.
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(signCtx.get(), EVP_md5_sha1()), 1);
  ASSERT_EQ(EVP_PKEY_sign(signCtx.get(), tlsSig.data(), &tlsSigLen, digest.data(), digest.size()), 1);
  tlsSig.resize(tlsSigLen);
  EXPECT_TRUE(softwareVerifies(certKey, nullptr, digest, tlsSig));

  // CMS signedData, verified against the signer certificate by OpenSSL.
  BioPtr content(BIO_new_mem_buf(data_.data(), static_cast<int>(data_.size())));
  CmsPtr cms(CMS_sign(signCert, cardKey.get(), nullptr, content.get(), CMS_BINARY));
  ASSERT_NE(cms, nullptr);
  harbseal::X509StorePtr store(X509_STORE_new());
  // The store takes its own reference, so ca_ still belongs to the fixture.
  X509_STORE_add_cert(store.get(), ca_);
  BioPtr out(BIO_new(BIO_s_mem()));
  // No certificates are passed, so the signer's is taken from the message, where CMS_sign put it,
  // and is checked up to ca_. The verified content is written to out.
  ASSERT_EQ(CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY), 1);
  char* verified = nullptr;
  long verifiedLen = BIO_get_mem_data(out.get(), &verified);
  EXPECT_EQ(Bytes(verified, verified + verifiedLen), data_);
}

TEST_F(CardToken, DecryptionRunsOnTheToken) {
  login(cardSlot_);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetEnciphermentKey(&ctx_, &key), 0u);
  EvpPkeyPtr cardKey(key);
  EVP_PKEY* certKey = X509_get0_pubkey(entry("Card Encipherer").cert.get());

  const Bytes secret = {'3', 'D', 'E', 'S', ' ', 'k', 'e', 'y', ' ', 'b', 'y', 't', 'e', 's', '!', '!'};
  Bytes cipher(256);
  uint32_t cipherLen = 256;
  ASSERT_EQ(BasicAsymEncrypt(0, secret.data(), static_cast<uint32_t>(secret.size()), certKey, cipher.data(), &cipherLen),
            0u);

  uint32_t plainLen = 0;
  // The size query gives the modulus length, 256, as an upper limit. The real length, 16 here, is
  // known only after decryption.
  EXPECT_EQ(BasicAsymDecrypt(0, cipher.data(), cipherLen, cardKey.get(), nullptr, &plainLen), 0u);
  EXPECT_EQ(plainLen, 256u);
  Bytes plain(256);
  plainLen = 256;
  ASSERT_EQ(BasicAsymDecrypt(0, cipher.data(), cipherLen, cardKey.get(), plain.data(), &plainLen), 0u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), secret);

  // EVP decryption with the card-backed key reaches the token too.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(cardKey.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  size_t evpLen = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &evpLen, cipher.data(), cipherLen), 1);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(evpLen)), secret);

  // Ciphertext for another key does not decrypt.
  cipherLen = 256;
  ASSERT_EQ(BasicAsymEncrypt(0, secret.data(), static_cast<uint32_t>(secret.size()),
                             X509_get0_pubkey(entry("Card Signer").cert.get()), cipher.data(), &cipherLen),
            0u);
  plainLen = 256;
  EXPECT_EQ(BasicAsymDecrypt(0, cipher.data(), cipherLen, cardKey.get(), plain.data(), &plainLen),
            CORVEXIA_DECRYPT_FAILED);
}

TEST_F(CardToken, TokenFailuresPrintTheirOwnLine) {
  login(cardSlot_);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetSignatureKey(&ctx_, &key), 0u);
  EvpPkeyPtr cardKey(key);
  Bytes sig(256);
  uint32_t sigLen = 256;

  // Raw data too long for the token to pad: C_Sign refuses it.
  Bytes tooLong(250, 0x42);
  testing::internal::CaptureStdout();
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus carries at most 245 bytes
  // of data and 250 is too many. Starting the operation still works, which is why the line names
  // C_Sign.
  uint32_t rc = BasicSign(CORVEXIA_MECH_RSA_PKCS, tooLong.data(), 250, cardKey.get(), sig.data(), &sigLen);
  fflush(stdout);
  const std::string signLine = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(isTokenErrorLine(signLine, "C_Sign")) << signLine;
  EXPECT_EQ(rc, CORVEXIA_SIGN_FAILED);

  // After LogoutToken the key's session is gone.
  ASSERT_EQ(LogoutToken(&ctx_), 0u);
  testing::internal::CaptureStdout();
  sigLen = 256;
  // cardKey itself is still allocated, but the session it signs through is closed, so the failure
  // already comes from C_SignInit.
  rc = BasicSign(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), 16, cardKey.get(), sig.data(), &sigLen);
  fflush(stdout);
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, CORVEXIA_SIGN_FAILED);
  EXPECT_TRUE(isTokenErrorLine(line, "C_SignInit")) << line;
}

TEST_F(CardToken, KeyOutlivingTheModuleFailsInsteadOfCrashing) {
  login(cardSlot_);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(GetSignatureKey(&ctx_, &key), 0u);
  EvpPkeyPtr cardKey(key);
  ASSERT_EQ(LogoutToken(&ctx_), 0u);
  // The module goes away while cardKey is still alive, which is the state the calls below have to
  // survive.
  ASSERT_EQ(CloseLibrary(&ctx_), 0u);

  Bytes sig(256);
  uint32_t sigLen = 256;
  testing::internal::CaptureStdout();
  const uint32_t rc = BasicSign(CORVEXIA_MECH_SHA256_RSA_PKCS, data_.data(), 16, cardKey.get(), sig.data(), &sigLen);
  fflush(stdout);
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, CORVEXIA_SIGN_FAILED);
  EXPECT_EQ(line, "C_SignInit err=190\n");  // CKR_CRYPTOKI_NOT_INITIALIZED
  Bytes plain(256);
  uint32_t plainLen = 256;
  // sig serves merely as 256 bytes of input. Its content does not matter because the call has to
  // fail before decrypting anything.
  EXPECT_EQ(BasicAsymDecrypt(0, sig.data(), 256, cardKey.get(), plain.data(), &plainLen), CORVEXIA_DECRYPT_FAILED);
  // FreeKey takes over the raw pointer, so release() is needed to keep EvpPkeyPtr from freeing it
  // again. Freeing must also work with the module closed.
  EXPECT_EQ(FreeKey(cardKey.release()), 0u);
}

}  // namespace
