// The key interface against both token kinds: the user's PKCS#12 files and a SoftHSM2
// token standing in for the card. One table of operations runs against each: the
// certificates, the label, sign then verify, encrypt then decrypt, and the token's own
// raw signing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "keys/KeySource.h"
#include "keys/card/ModuleSearch.h"
#include "util/ErrorCode.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "tests/unit/TestPki.h"
#include "util/Log.h"

using namespace harbseal;
namespace fs = std::filesystem;

namespace {

// Where this library is missing, cardReady_ stays false and both tests stop at their first
// assertion instead of passing with the card half left out.
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// One PIN opens both PKCS#12 files, logs in to the token and is what TestPin hands out, so the
// same steps can run against either kind.
constexpr const char* kPin = "123456";

// The zeroed buffer makes a subject without a common name come back as an empty string. A null
// certificate is not handled, so the caller asserts on that first.
std::string subjectCN(X509* cert) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
  return text;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  testpki::check(file != nullptr, "open for writing");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// With a null target i2d_X509 allocates the buffer itself, which is why it is released with
// OPENSSL_free. A negative length, its failure result, becomes an empty string.
std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

// The command goes through a shell, so arguments with blanks, such as the token label, need their
// own quotes. True means exit status 0; the output is dropped, so a failure shows only as false.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Signs with SHA-256 and returns an empty string on failure. EVP_DigestSign runs twice: without a
// buffer it reports the largest size the signature can have, then it signs and sets the real
// length, to which the string is trimmed.
std::string signWith(EVP_PKEY* key, const std::string& data) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t length = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return "";
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) return "";
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                     data.size()) != 1)
    return "";
  signature.resize(length);
  return signature;
}

// EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for an
// error. Comparing with 1 keeps an error from counting as true.
bool verifyWith(X509* cert, const std::string& data, const std::string& signature) {
  EvpPkeyPtr key(X509_get_pubkey(cert));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// RSA PKCS#1 v1.5 with a key's own operation.
std::string rsaCrypt(EVP_PKEY* key, bool encrypting, const std::string& in) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || (encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return "";
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  // The length goes in as the room available and comes back as the bytes written. 1024 bytes hold
  // one result of an RSA key of up to 8192 bits; the decrypted text is shorter than that, hence
  // the resize below.
  std::string out(1024, '\0');
  size_t length = out.size();
  auto* target = reinterpret_cast<unsigned char*>(out.data());
  const auto* source = reinterpret_cast<const unsigned char*>(in.data());
  int rc = encrypting ? EVP_PKEY_encrypt(ctx.get(), target, &length, source, in.size())
                      : EVP_PKEY_decrypt(ctx.get(), target, &length, source, in.size());
  if (rc != 1) return "";
  out.resize(length);
  return out;
}

// Keys, certificates and the token are made once for the suite and shared through static members,
// since key generation and the token tools are slow. Tests must leave them unchanged; what a test
// may alter, the PIN, belongs to its own Selected.
class KeySourceTest : public ::testing::Test {
 protected:
  // The order matters: the CA exists before the two certificates it signs, the SoftHSM2
  // configuration is written before a tool or the module reads it, and the card settings are in
  // place before a test asks for a token.
  static void SetUpTestSuite() {
    dir_ = new testpki::TempDir;
    const fs::path root = dir_->path;
    // release() passes ownership to the raw static pointer; TearDownTestSuite frees it. The same
    // holds for the CA certificate and the two user keys.
    caKey_ = testpki::makeRsaKey().release();
    testpki::CertSpec caProfile;
    caProfile.subject = {{"CN", "Key Source CA"}};
    caProfile.ca = true;
    caProfile.keyUsage = "keyCertSign, cRLSign";
    ca_ = testpki::makeCert(caProfile, caKey_).release();

    // The user's two files and the partner store, in a certificate folder.
    const fs::path user = root / "appdata" / "quellmar" / "alice";
    fs::create_directories(user);
    signKey_ = testpki::makeRsaKey().release();
    confKey_ = testpki::makeRsaKey().release();
    testpki::CertSpec signProfile;
    signProfile.subject = {{"CN", "Alice Sign"}};
    signProfile.serialHex = "11";
    X509Ptr signCert = testpki::makeCert(signProfile, signKey_, ca_, caKey_);
    testpki::CertSpec confProfile;
    confProfile.subject = {{"CN", "Alice Conf"}};
    confProfile.serialHex = "12";
    // This usage allows encipherment but no signatures, which sets the certificate apart from the
    // signing one beside it.
    confProfile.keyUsage = "keyEncipherment, dataEncipherment";
    X509Ptr confCert = testpki::makeCert(confProfile, confKey_, ca_, caKey_);
    testpki::writePkcs12((user / "Auth_alice.pfx").string(), kPin, signKey_, signCert.get(), {ca_});
    testpki::writePkcs12((user / "Conf_alice.pfx").string(), kPin, confKey_, confCert.get(), {ca_});
    // The partner store gets neither a key nor a certificate of its own, just the CA certificate.
    testpki::writePkcs12((root / "appdata" / "quellmar" / "TP.pfx").string(), "", nullptr, nullptr, {ca_});
    settings_ = new Settings;
    settings_->applicationDataFolders = (root / "appdata").string();

    // The same two key pairs on a SoftHSM2 token under the card's object IDs.
    const fs::path hsm = root / "hsm";
    fs::create_directories(hsm / "tokens");
    writeFile(hsm / "softhsm2.conf", "directories.tokendir = " + (hsm / "tokens").string() +
                                                      "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // SoftHSM2 finds its configuration through this variable. It is set in this process because
    // the module is loaded here too, not just in the command line tools.
    setenv("SOFTHSM2_CONF", (hsm / "softhsm2.conf").c_str(), 1);
    const std::string env = "SOFTHSM2_CONF=" + (hsm / "softhsm2.conf").string() + " ";
    // The && keeps the tool from running when the library is absent. --free takes the first
    // uninitialised slot, so no slot number has to be known here.
    cardReady_ = fs::exists(kSoftHsm) &&
                 run(env + "softhsm2-util --init-token --free --label 'KEY SOURCE CARD' --so-pin 87654321 --pin " +
                     kPin);
    // A key and its certificate are stored under the same id and label; the shared id is what ties
    // the two objects together on a PKCS#11 token.
    struct Pair {
      EVP_PKEY* key;
      X509* cert;
      const char* id;
      const char* label;
    } pairs[] = {{signKey_, signCert.get(), "5349474e", "SIGN"}, {confKey_, confCert.get(), "4b455958", "KEYX"}};
    for (const Pair& pair : pairs) {
      // One failed step ends the import, so a later success cannot set cardReady_ back to true.
      if (!cardReady_) break;
      const fs::path keyPem = hsm / (std::string(pair.label) + ".key.pem");
      const fs::path certDer = hsm / (std::string(pair.label) + ".der");
      testpki::writeKeyPem(keyPem.string(), pair.key);
      writeFile(certDer, derOf(pair.cert));
      // The private key goes in with softhsm2-util and the certificate with pkcs11-tool, using the
      // files written just above. Both must exit with 0 for the card to count as ready.
      cardReady_ = run(env + "softhsm2-util --import " + keyPem.string() + " --token 'KEY SOURCE CARD' --id " +
                       pair.id + " --label " + pair.label + " --pin " + kPin) &&
                   run(env + "pkcs11-tool --module " + kSoftHsm + " --token-label 'KEY SOURCE CARD' --login --pin " +
                       kPin + " --write-object " + certDer.string() + " --type cert --id " + pair.id +
                       " --label " + pair.label);
      // The PEM file has done its work once the import has run, whether or not it succeeded; from
      // here on the card's key is used through the token.
      fs::remove(keyPem);
    }
    // The machine's registered card modules (p11-kit) stay out of the test.
    CardModuleSettings cardSettings;
    cardSettings.p11kit = false;
    cardSettings.module = kSoftHsm;
    useCardModuleSettings(cardSettings);
    // The old working directory is kept because the new one lies inside the temporary folder and
    // has to be left before that folder goes.
    original_ = new fs::path(fs::current_path());
    fs::current_path(hsm);
  }

  static void TearDownTestSuite() {
    // Leaving the temporary folder comes first and deleting dir_ last, so the process is never
    // left standing in a removed directory.
    fs::current_path(*original_);
    delete settings_;
    unsetenv("SOFTHSM2_CONF");
    EVP_PKEY_free(signKey_);
    EVP_PKEY_free(confKey_);
    EVP_PKEY_free(caKey_);
    X509_free(ca_);
    delete original_;
    delete dir_;
  }

  // The PIN the token is given; a test changes it between steps.
  class TestPin : public PinSupply {
   public:
    // Read again on each call, so a new value set through Selected::pin takes effect at the next
    // use of the PIN.
    std::string value = kPin;
    const std::string& pin() const override { return value; }
    const std::string& take(const std::string&, const std::string&) override { return value; }
    void takenOnKeypad() override {}
    std::shared_ptr<void> pinPadNotice(const std::string&) override { return nullptr; }
  };

  // The token of the kind, selected as the request checks leave it, with its PIN.
  struct Selected {
    std::unique_ptr<KeySource> keys;
    TokenKind kind = TokenKind::UserFiles;
    TestPin* pin = nullptr;  // owned by the token
  };
  // Type "2" selects the card by slot number 0; other types select by the name "alice", the folder
  // SetUpTestSuite filled. The result is selected but not yet opened: the test calls open()
  // itself.
  static Selected selected(const char* type) {
    Selected made;
    TokenRequest request;
    request.settings = settings_;
    request.type = type;
    if (std::string(type) == "2") {
      request.slotNumber = 0;
    } else {
      request.slotName = "alice";
    }
    auto pin = std::make_unique<TestPin>();
    // The plain pointer is taken before the move, which leaves the unique_ptr empty. It must not
    // be used after the token is gone.
    made.pin = pin.get();
    request.pins = std::move(pin);
    Token token = keySourceFor(std::move(request));
    made.keys = std::move(token.keys);
    made.kind = token.kind;
    const std::optional<ErrorCode> failure = made.keys->select();
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_FALSE(failure) << type << " " << (failure ? failure->code() : "");
    return made;
  }

  // Plain pointers, so that creation and release happen in the suite's set-up and tear-down and
  // not during static initialisation or at program exit.
  static inline testpki::TempDir* dir_ = nullptr;
  static inline Settings* settings_ = nullptr;
  static inline fs::path* original_ = nullptr;
  static inline EVP_PKEY* caKey_ = nullptr;
  static inline EVP_PKEY* signKey_ = nullptr;
  static inline EVP_PKEY* confKey_ = nullptr;
  static inline X509* ca_ = nullptr;
  static inline bool cardReady_ = false;
};

// Runs one list of checks over both kinds; the table holds just what may differ between them, the
// label and the kind.
TEST_F(KeySourceTest, BothKindsGiveTheSameCertificatesAndWorkingKeys) {
  ASSERT_TRUE(cardReady_) << "SoftHSM2 token could not be set up";
  struct Kind {
    const char* type;
    std::string label;
    TokenKind kind;
  } kinds[] = {{"0", "RASP12", TokenKind::UserFiles}, {"2", "", TokenKind::Card}};
  const std::string data = "key interface: the same bytes for every token";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.type);
    Selected token = selected(kind.type);
    KeySource* keys = token.keys.get();
    ASSERT_NO_THROW(keys->open(KeyUse::Signing));

    // These two are fatal because the lines below read the certificates' subjects and would
    // dereference null.
    ASSERT_NE(keys->signingCertificate(), nullptr);
    ASSERT_NE(keys->encryptionCertificate(), nullptr);
    EXPECT_EQ(subjectCN(keys->signingCertificate()), "Alice Sign");
    EXPECT_EQ(subjectCN(keys->encryptionCertificate()), "Alice Conf");
    EXPECT_EQ(keys->signerRecord().subjectCN, "Alice Sign");
    EXPECT_EQ(token.kind, kind.kind);
    // The card's label comes from its ATR, which SoftHSM2 has none of.
    EXPECT_EQ(keys->cardTypeLabel(), kind.label);
    ASSERT_NE(keys->trustList(), nullptr);

    {
      // Sign with the lent key (on the card: through the card session), verify with
      // the certificate.
      PrivateKey key = keys->signingKey();
      // The enclosing block ends the life of the lent key before the decryption key is asked for.
      ASSERT_TRUE(key);
      const std::string signature = signWith(key.get(), data);
      ASSERT_FALSE(signature.empty());
      EXPECT_TRUE(verifyWith(keys->signingCertificate(), data, signature));
      // One added byte must break the signature; without this check a verification that accepts
      // everything would pass.
      EXPECT_FALSE(verifyWith(keys->signingCertificate(), data + "!", signature));
    }
    {
      // Encrypt to the encryption certificate, decrypt with the lent key.
      EvpPkeyPtr publicKey(X509_get_pubkey(keys->encryptionCertificate()));
      const std::string cipher = rsaCrypt(publicKey.get(), true, "content key");
      ASSERT_FALSE(cipher.empty());
      PrivateKey key = keys->decryptionKey();
      ASSERT_TRUE(key);
      EXPECT_EQ(rsaCrypt(key.get(), false, cipher), "content key");
    }
    // The token's own raw signing checks with its own verification.
    const std::string raw = keys->signData(data);
    ASSERT_FALSE(raw.empty());
    EXPECT_TRUE(keys->verifyOwnSignature(data, raw));
    EXPECT_FALSE(keys->verifyOwnSignature(data + "!", raw));
    // The raw signature must also be a SHA-256 signature under the signing certificate, so a token
    // that merely agrees with itself fails here.
    EXPECT_TRUE(verifyWith(keys->signingCertificate(), data, raw));
  }
}

// The PIN is changed after open() succeeded, so what is tested is the check made when a key is
// lent. The two kinds refuse differently: files return an empty key, the card throws.
TEST_F(KeySourceTest, WrongPinLendsNoKey) {
  ASSERT_TRUE(cardReady_) << "SoftHSM2 token could not be set up";
  // Files: the files opened with the right PIN, a key is lent for that password only.
  Selected files = selected("0");
  KeySource* fileKeys = files.keys.get();
  fileKeys->open(KeyUse::Signing);
  files.pin->value = "000000";
  EXPECT_FALSE(fileKeys->signingKey());
  EXPECT_FALSE(fileKeys->decryptionKey());
  // Card: the refused login throws the card's code.
  Selected card = selected("2");
  KeySource* cardKeys = card.keys.get();
  cardKeys->open(KeyUse::Signing);
  card.pin->value = "000000";
  EXPECT_THROW(cardKeys->signingKey(), ErrorCode);
  // A later key with the right PIN still works: the refused login left nothing open.
  card.pin->value = kPin;
  EXPECT_TRUE(cardKeys->signingKey());
}

}  // namespace
