// Card-backed keys: OpenSSL keys whose private operations run on a card, here a
// software stand-in that signs and decrypts with a private key made at test time.
// Every signature is checked with the certificate's public key (and by the openssl
// command line tool where it reads the form), every decryption against the plain text.
#include <gtest/gtest.h>
// pem.h before cms.h: cms.h declares its PEM functions only when pem.h has been seen.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/provider.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keys/card/CardBackedKey.h"
#include "message/CmsMessages.h"
#include "tests/unit/SoftwareCard.h"
#include "tests/unit/TestPki.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"

using namespace harbseal;
using testcard::bytes;
using testcard::CardCall;
using testcard::CardFault;
using testcard::SoftwareCard;
using testpki::CertSpec;

namespace {

// Gives the raw digest bytes, not hex, so tests can compare them directly with the digest a card
// call recorded. The string is built with an explicit length because a digest may contain zero
// bytes.
std::string digestOf(const EVP_MD* md, const std::string& data) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), value, &length, md, nullptr), 1);
  return std::string(reinterpret_cast<char*>(value), length);
}

// ---------------------------------------------------------------------------------
// Test PKI: a CA and one user certificate for each kind of key the card may hold.

enum KeyKind { kRsa2048, kEcP256, kEcP384, kEcP521, kKindCount };
// Indexed by `KeyKind`, so the order must follow the enum. The names are also the common names of
// the user certificates and part of the texts signed in the thread test, where "RSA 2048" and "EC
// P-256" are written out again for verification.
const char* const kKindNames[] = {"RSA 2048", "EC P-256", "EC P-384", "EC P-521"};

// Both `makeRsaKey()` initialisers run before the constructor body, so `caKey` and `otherRsaKey`
// exist by the time certificates are made. The certificates themselves are filled in by the body.
struct Pki {
  testpki::TempDir dir;
  EvpPkeyPtr caKey = testpki::makeRsaKey();
  X509Ptr ca;
  EvpPkeyPtr keys[kKindCount];
  X509Ptr certs[kKindCount];
  EvpPkeyPtr otherRsaKey = testpki::makeRsaKey();
  X509Ptr otherRsa;

  // The CA certificate has to come first, because `issue` signs with `ca` and `caKey`. The CA is
  // also written to `ca.pem`, which `cliVerifyCms` later names as the trust anchor for the command
  // line tool.
  Pki() {
    CertSpec caProfile;
    caProfile.subject = {{"C", "TW"}, {"O", "Harbseal Test"}, {"CN", "Harbseal Card CA"}};
    caProfile.ca = true;
    caProfile.keyUsage = "keyCertSign, cRLSign";
    ca = testpki::makeCert(caProfile, caKey.get());
    keys[kRsa2048] = testpki::makeRsaKey(2048);
    keys[kEcP256] = testpki::makeEcKey("prime256v1");
    keys[kEcP384] = testpki::makeEcKey("secp384r1");
    keys[kEcP521] = testpki::makeEcKey("secp521r1");
    for (int kind = 0; kind < kKindCount; ++kind) {
      // The serials come out as "100" to "103", and the extra RSA certificate takes "200". They
      // must differ, since all these certificates share one issuer and CMS normally names signers
      // and recipients by issuer and serial.
      certs[kind] = issue(kKindNames[kind], "10" + std::to_string(kind), keys[kind].get());
    }
    // An RSA certificate whose key is on no card. It gives the comparison tests a key of the right
    // type but the wrong value.
    otherRsa = issue("Other", "200", otherRsaKey.get());
    testpki::writePem(path("ca.pem"), ca.get());
  }

  // Works only once `ca` is set. The usages cover both halves of the tests: digitalSignature for
  // signing, and keyEncipherment for being the RSA recipient of a CMS envelope.
  X509Ptr issue(const std::string& name, const std::string& serial, EVP_PKEY* key) const {
    CertSpec profile;
    profile.subject = {{"C", "TW"}, {"CN", name}};
    profile.serialHex = serial;
    profile.keyUsage = "digitalSignature, nonRepudiation, keyEncipherment";
    return testpki::makeCert(profile, key, ca.get(), caKey.get());
  }

  // Tests write under fixed names in this one directory, such as "data" or "message", and
  // overwrite what an earlier test left. A file must therefore be written again before each tool
  // run that depends on its content.
  std::string path(const std::string& name) const { return (dir.path / name).string(); }
};

// Built on first use and then shared by the tests in this process, so the keys are generated once.
// It is handed out as const, which keeps one test from changing the certificates another relies
// on.
const Pki& pki() {
  static Pki shared;
  return shared;
}

// The pointer is borrowed from the certificate, without a reference of its own. Callers must not
// free it; it stays valid because the shared `Pki` lives until the process ends.
EVP_PKEY* certKey(KeyKind kind) { return X509_get0_pubkey(pki().certs[kind].get()); }

// A card-backed key for the certificate of `kind`, with its card.
struct CardKey {
  // The test keeps its own share of the card so that it can read the recorded calls after the key
  // has used it.
  std::shared_ptr<SoftwareCard> card;
  EvpPkeyPtr key;
};

// The software private key goes only to the card, while the key under test is built from the
// certificate's public key. A failure is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value; callers therefore check `key` again before using it.
CardKey cardKeyFor(KeyKind kind, CardFault fault = CardFault::None) {
  CardKey made;
  made.card = std::make_shared<SoftwareCard>(pki().keys[kind].get(), fault);
  made.key = makeCardBackedKey(certKey(kind), made.card);
  EXPECT_NE(made.key, nullptr) << kKindNames[kind];
  return made;
}

// ---------------------------------------------------------------------------------
// EVP helpers.

// EVP_DigestSign in one call; empty when it fails.
std::string digestSign(EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) return "";
  size_t length = 0;
  // With a null buffer this call only asks for the largest signature size. Tests expect one
  // recorded card call for a whole `digestSign`, so this query must not reach the card.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes(data), data.size()) != 1) return "";
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(data),
                     data.size()) != 1) {
    return "";
  }
  // The first length was an upper bound. An ECDSA signature is DER and varies in size: for P-256
  // the bound is 72 bytes while many signatures take 70 or 71, and the unused tail must be cut
  // off.
  signature.resize(length);
  return signature;
}

// OpenSSL answers 1 for a good signature, 0 for a mismatch and may answer a negative value for an
// error. Comparing with 1 turns the last two into false, though either may leave lines in the
// error queue.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& signature) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
}

// EVP_PKEY_sign on a digest, with the digest set unless `md` is null; empty on failure.
std::string signDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return "";
  // With `md` null this step is skipped, and the key has only the bytes and their length to tell
  // which digest they are. `SigningAGivenDigest` depends on that difference.
  if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return "";
  size_t length = 0;
  // Size query again, as in `digestSign`: it fills `length` with an upper bound, which the second
  // call reads as the buffer's capacity and replaces with the real size.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, bytes(digest), digest.size()) != 1) return "";
  std::string signature(length, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(digest),
                    digest.size()) != 1) {
    return "";
  }
  signature.resize(length);
  return signature;
}

// `md` must be null here exactly when an RSA signature was made over raw bytes. With a digest set,
// RSA verification expects the padded block to carry that digest's form, not the bare bytes.
bool verifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest, const std::string& signature) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && (!md || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1) &&
         EVP_PKEY_verify(ctx.get(), bytes(signature), signature.size(), bytes(digest), digest.size()) == 1;
}

// RSA PKCS#1 v1.5 encryption or decryption; empty on failure.
std::string rsaCrypt(EVP_PKEY* key, bool encrypting, const std::string& in, int padding = RSA_PKCS1_PADDING) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || (encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return "";
  // The padding belongs to the started operation, so it can be set only after the init call. A key
  // may refuse the mode here or at the operation itself; both come back as an empty string.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return "";
  size_t length = 0;
  // Used twice: with null to learn the size, then with a buffer. `length` is captured by
  // reference, so the bound from the first run is the capacity for the second, which overwrites it
  // with the bytes really written.
  auto run = [&](unsigned char* out) {
    return encrypting ? EVP_PKEY_encrypt(ctx.get(), out, &length, bytes(in), in.size())
                      : EVP_PKEY_decrypt(ctx.get(), out, &length, bytes(in), in.size());
  };
  if (run(nullptr) != 1) return "";
  std::string out(length, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data())) != 1) return "";
  // Matters mostly for decryption. Opening a 32-byte secret with a 2048-bit key may first report a
  // bound as large as the key's 256 bytes, and only the final length tells where the plain text
  // ends.
  out.resize(length);
  return out;
}

// The reasons and data of the thread's error lines, emptying the queue.
std::string takeErrors() {
  std::string lines;
  const char* data = nullptr;
  int flags = 0;
  // Errors are taken oldest first, and each call removes the entry it returns. The loop ends at
  // code 0, an empty queue, so a second `takeErrors` sees only what was raised in between.
  for (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags); code != 0;
       code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    const char* reason = ERR_reason_error_string(code);
    // An entry becomes "reason: data", or just "reason" when no text is attached. A throwing card
    // thus yields "card refused the operation: the card said no (6982)", the form the failure
    // tests search for. The flag is checked because the data counts as text only when
    // `ERR_TXT_STRING` is set.
    lines +=
        std::string(reason ? reason : "?") + ((flags & ERR_TXT_STRING) && data ? std::string(": ") + data : "") + "\n";
  }
  return lines;
}

// ---------------------------------------------------------------------------------
// Files and the command line tool.

void writeFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps line endings as given, which matters for signed content. The stream closes
  // when the function returns, so the bytes are flushed before a command line tool opens the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct CliRun {
  // -1 stands for a command that could not be started or did not exit normally. It cannot be
  // mistaken for an exit code, since those run from 0 to 255.
  int status = -1;
  std::string output;  // standard output and error together
};

CliRun runCli(const std::string& command) {
  CliRun result;
  // Standard error is folded into the pipe, so a failed expectation can print the tool's own
  // message. The command runs through the shell, which is why paths are passed through `quoted`.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  // `pclose` gives a wait status, not the exit code, so the code has to be taken out with the
  // macros.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep blanks and shell characters in a path from being interpreted. The path itself
// must contain no single quote, as none is escaped here.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string publicKeyPem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(out.get(), key) != 1) return "";
  char* bytes = nullptr;
  // The pointer leads into memory owned by the BIO, which is freed on return. Copying into a
  // string with the reported length is what lets the result outlive it; the data has no
  // terminating zero to rely on.
  long length = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(length));
}

// `openssl cms -verify` against the test CA; `smime` for S/MIME text, else PEM.
CliRun cliVerifyCms(const std::string& message, bool smime, const std::string& detachedContent = "") {
  writeFile(pki().path("message"), message);
  // `-purpose any` keeps the certificate purpose check from deciding the result, leaving the chain
  // to the test CA and the signature itself. The content goes to /dev/null because `runCli` would
  // otherwise mix it with the tool's messages.
  std::string command = "openssl cms -verify -purpose any -CAfile " + quoted(pki().path("ca.pem")) + " -inform " +
                        (smime ? "SMIME" : "PEM") + " -in " + quoted(pki().path("message")) + " -out /dev/null";
  // An empty string means that the message carries its content. For a detached signature this must
  // be the bytes as they were signed, line endings included.
  if (!detachedContent.empty()) {
    writeFile(pki().path("content"), detachedContent);
    command += " -content " + quoted(pki().path("content"));
  }
  return runCli(command);
}

// `openssl cms -cmsout -print` with the blanks taken out, so that indentation does not matter.
std::string cliPrintCms(const std::string& pem) {
  writeFile(pki().path("printed"), pem);
  CliRun result = runCli("openssl cms -cmsout -print -noout -inform PEM -in " + quoted(pki().path("printed")));
  EXPECT_EQ(result.status, 0) << result.output;
  std::string compact;
  // Only spaces go; newlines stay. An indented "algorithm: rsaEncryption" on the line below
  // "signatureAlgorithm:" therefore becomes "signatureAlgorithm:\nalgorithm:rsaEncryption", which
  // is why the searched texts contain a newline but no blanks.
  for (char c : result.output) {
    if (c != ' ') compact.push_back(c);
  }
  return compact;
}

// CMS signed data with signed attributes (flags 0) and `md`, signer added as the
// agent adds it; PEM text, empty on failure.
std::string cmsSignWithAttributes(X509* cert, EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
  // `CMS_PARTIAL` leaves the structure open, so a signer with a chosen digest can be added before
  // anything is signed. Without `CMS_DETACHED` the content is embedded, and the result can be
  // verified without a content file.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
  if (!cms || !CMS_add1_signer(cms.get(), cert, key, md, 0)) return "";
  BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  // This is where the content is hashed and the signature made, so a card failure shows up here.
  // `CMS_BINARY` keeps the data from being translated to CRLF lines on the way.
  if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) return "";
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_CMS(out.get(), cms.get()) != 1) return "";
  char* bytes = nullptr;
  long length = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(length));
}

}  // namespace

// ---------------------------------------------------------------------------------
// The key as OpenSSL sees it

TEST(CardBackedKey, LooksLikeTheCertificatesKeyAndComparesEqualToIt) {
  for (KeyKind kind : {kRsa2048, kEcP256, kEcP384, kEcP521}) {
    SCOPED_TRACE(kKindNames[kind]);
    CardKey card = cardKeyFor(kind);
    ASSERT_TRUE(card.key);
    EVP_PKEY* key = card.key.get();
    EVP_PKEY* pub = certKey(kind);
    const bool rsa = kind == kRsa2048;

    EXPECT_EQ(EVP_PKEY_is_a(key, "RSA"), rsa ? 1 : 0);
    EXPECT_EQ(EVP_PKEY_is_a(key, "EC"), rsa ? 0 : 1);
    // Code that predates providers chooses by this number. A provider key that OpenSSL cannot
    // match to a known type has the id -1 instead, so the familiar RSA and EC ids have to be
    // checked separately from the names above.
    EXPECT_EQ(EVP_PKEY_get_id(key), rsa ? EVP_PKEY_RSA : EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), rsa ? EVP_PKEY_RSA : EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(key), EVP_PKEY_get_bits(pub));
    EXPECT_EQ(EVP_PKEY_get_security_bits(key), EVP_PKEY_get_security_bits(pub));
    // Callers size signature buffers from this value, so it has to agree with the public key's:
    // 256 bytes for RSA 2048, for example.
    EXPECT_EQ(EVP_PKEY_get_size(key), EVP_PKEY_get_size(pub));
    if (!rsa) {
      char mine[64] = "", theirs[64] = "";
      EXPECT_EQ(EVP_PKEY_get_group_name(key, mine, sizeof mine, nullptr), 1);
      EXPECT_EQ(EVP_PKEY_get_group_name(pub, theirs, sizeof theirs, nullptr), 1);
      EXPECT_STREQ(mine, theirs);
    }

    // The comparisons CMS_add1_signer and the agent's decryption make, both ways.
    EXPECT_EQ(X509_check_private_key(pki().certs[kind].get(), key), 1);
    EXPECT_EQ(EVP_PKEY_eq(pub, key), 1);
    EXPECT_EQ(EVP_PKEY_eq(key, pub), 1);
    EXPECT_EQ(X509_check_private_key(pki().otherRsa.get(), key), 0);
    // Picks a different curve for the negative comparison: P-256 is compared with P-384, and P-384
    // and P-521 with P-256. RSA has no second kind in the table, so it maps to itself and is
    // skipped below; the extra RSA certificate covers that case.
    const KeyKind sameType = rsa ? kRsa2048 : (kind == kEcP256 ? kEcP384 : kEcP256);
    // The check is "not 1" rather than "0", because `EVP_PKEY_eq` uses negative answers when the
    // types differ or cannot be compared. An EC card key against this RSA key is such a case.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(pki().otherRsa.get()), key), 1);
    if (sameType != kind) {
      EXPECT_NE(EVP_PKEY_eq(certKey(sameType), key), 1);
    }
    // The mismatches above may have queued errors on purpose. Clearing them here keeps them out of
    // the checks that follow.
    ERR_clear_error();

    // The public key goes out in the certificate's form; the private key does not go out.
    EXPECT_EQ(publicKeyPem(key), publicKeyPem(pub));
    OSSL_PARAM* params = nullptr;
    // Asking for a key pair has to fail as a whole, not succeed with the public half only.
    // `OSSL_PARAM_free` accepts the null pointer that remains when no array was made.
    EXPECT_NE(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params), 1);
    OSSL_PARAM_free(params);
    params = nullptr;
    ASSERT_EQ(EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params), 1);
    OSSL_PARAM_free(params);
    BioPtr privateOut(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the refusal cannot come from a missing password;
    // it is the private key that is not available for writing.
    EXPECT_NE(PEM_write_bio_PrivateKey(privateOut.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    ERR_clear_error();
    // Type queries, comparisons and exports all work from the public key, so none of them may have
    // asked the card for a signature.
    EXPECT_TRUE(card.card->calls().empty());
  }
}

TEST(CardBackedKey, NothingOfTheCardProviderCanBeFetchedInTheDefaultContext) {
  CardKey card = cardKeyFor(kEcP256);  // the provider is loaded by now
  ASSERT_TRUE(card.key);
  const char* const cardProvider = "provider=harbseal-card";
  for (const char* name : {"RSA", "EC", "ECDSA"}) {
    SCOPED_TRACE(name);
    // The null first argument means the default library context, and the property query accepts
    // only the card provider. A null result shows that ordinary fetches there cannot end up on the
    // card implementation by accident.
    OpenSslPtr<EVP_KEYMGMT, EVP_KEYMGMT_free> keymgmt(EVP_KEYMGMT_fetch(nullptr, name, cardProvider));
    EXPECT_EQ(keymgmt, nullptr);
    OpenSslPtr<EVP_SIGNATURE, EVP_SIGNATURE_free> signature(EVP_SIGNATURE_fetch(nullptr, name, cardProvider));
    EXPECT_EQ(signature, nullptr);
    OpenSslPtr<EVP_ASYM_CIPHER, EVP_ASYM_CIPHER_free> cipher(EVP_ASYM_CIPHER_fetch(nullptr, name, cardProvider));
    EXPECT_EQ(cipher, nullptr);
  }
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "harbseal-card"), 0);
  // The default context's own implementations are there, and its keys sign in software.
  OpenSslPtr<EVP_SIGNATURE, EVP_SIGNATURE_free> ecdsa(EVP_SIGNATURE_fetch(nullptr, "ECDSA", nullptr));
  ASSERT_NE(ecdsa, nullptr);
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_SIGNATURE_get0_provider(ecdsa.get())), "default");
  // The software key for the same certificate still signs, and the empty call list below shows
  // that it did so without going through the card.
  EXPECT_FALSE(digestSign(pki().keys[kEcP256].get(), EVP_sha256(), "software").empty());
  EXPECT_TRUE(card.card->calls().empty());
  ERR_clear_error();
}

TEST(CardBackedKey, OnlyRsaAndTheThreeNistCurvesAreTaken) {
  struct Case {
    const char* name;
    EvpPkeyPtr key;
  };
  // The last two keys need several steps and are filled in below by position, as `cases[4]` and
  // `cases[5]`. A case inserted before them shifts those indexes.
  Case cases[] = {
      {"Ed25519", EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))},
      {"X25519", EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"))},
      {"EC secp256k1", EvpPkeyPtr(EVP_EC_gen("secp256k1"))},
      {"EC brainpoolP256r1", EvpPkeyPtr(EVP_EC_gen("brainpoolP256r1"))},
      {"RSA-PSS", nullptr},
      {"DSA", nullptr},
  };
  {
    // An RSA-PSS key has the same kind of numbers as an RSA key but is a type of its own, limited
    // to PSS signatures. It must not slip through as plain RSA.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
    EVP_PKEY* made = nullptr;
    ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1 &&
                EVP_PKEY_keygen(ctx.get(), &made) == 1);
    cases[4].key.reset(made);
  }
  {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    // DSA keys are generated from domain parameters, so the parameters are made first and a second
    // context produces the key from them.
    ASSERT_TRUE(ctx && EVP_PKEY_paramgen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), 1024) == 1 && EVP_PKEY_paramgen(ctx.get(), &params) == 1);
    EvpPkeyPtr owned(params);
    EvpPkeyCtxPtr gen(EVP_PKEY_CTX_new(owned.get(), nullptr));
    EVP_PKEY* made = nullptr;
    ASSERT_TRUE(gen && EVP_PKEY_keygen_init(gen.get()) == 1 && EVP_PKEY_keygen(gen.get(), &made) == 1);
    cases[5].key.reset(made);
  }
  auto card = std::make_shared<SoftwareCard>(pki().keys[kRsa2048].get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    // The card is a working one for every case, so a null result can only be due to the type or
    // curve of the key offered.
    EXPECT_EQ(makeCardBackedKey(c.key.get(), card), nullptr);
  }
  // No key without operations, no key without a public key.
  EXPECT_EQ(makeCardBackedKey(certKey(kRsa2048), nullptr), nullptr);
  EXPECT_EQ(makeCardBackedKey(nullptr, card), nullptr);
  // A software private key gives only its public part: signing runs on the card.
  CardKey fromPrivate{card, makeCardBackedKey(pki().keys[kRsa2048].get(), card)};
  ASSERT_NE(fromPrivate.key, nullptr);
  EXPECT_FALSE(digestSign(fromPrivate.key.get(), EVP_sha256(), "x").empty());
  // Exactly one call shows two things: the refused keys above never reached this card, and the
  // private key passed in was not used to sign in software.
  EXPECT_EQ(card->calls().size(), 1u);
  ERR_clear_error();
}

TEST(CardBackedKey, KeepsItsOperationsAliveAndReleasesThemWithTheLastUse) {
  auto card = std::make_shared<SoftwareCard>(pki().keys[kEcP256].get());
  // The weak pointer watches the card without keeping it alive. Once `card` is reset, whether it
  // has expired tells if the key still holds the operations.
  std::weak_ptr<SoftwareCard> watch = card;
  EvpPkeyPtr key = makeCardBackedKey(certKey(kEcP256), card);
  ASSERT_NE(key, nullptr);
  card.reset();
  ASSERT_FALSE(watch.expired()) << "the key holds its operations";

  // A copy of the key signs on the same card.
  EvpPkeyPtr copied(EVP_PKEY_dup(key.get()));
  ASSERT_NE(copied, nullptr);
  EXPECT_TRUE(digestVerify(certKey(kEcP256), EVP_sha256(), "copy", digestSign(copied.get(), EVP_sha256(), "copy")));
  // The copy has no card of its own: its signature is recorded on the one being watched. `lock`
  // holds the card only for this statement, so it does not disturb the expiry check at the end.
  EXPECT_EQ(watch.lock()->calls().size(), 1u);
  copied.reset();

  // A signing context started with the key outlives the key.
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EvpMdCtxPtr copy(EVP_MD_CTX_new());
  // Copying the context duplicates the signing state as well, so the copy needs its own hold on
  // the operations. The signature below is finished from the copy, while the original context is
  // never completed.
  ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
  // From here only the two contexts can keep the card alive. All data is hashed and signed after
  // this point, so a context that merely borrowed the key would be left with freed memory.
  key.reset();
  ASSERT_FALSE(watch.expired());
  const std::string data = "signed after the key was freed";
  ASSERT_EQ(EVP_DigestSignUpdate(copy.get(), data.data(), data.size()), 1);
  size_t length = 0;
  ASSERT_EQ(EVP_DigestSignFinal(copy.get(), nullptr, &length), 1);
  std::string signature(length, '\0');
  ASSERT_EQ(EVP_DigestSignFinal(copy.get(), reinterpret_cast<unsigned char*>(signature.data()), &length), 1);
  signature.resize(length);
  EXPECT_TRUE(digestVerify(certKey(kEcP256), EVP_sha256(), data, signature));

  // Both contexts must go before the card can. One reference too many anywhere, in the key, its
  // duplicate or a copied context, would leave `watch` unexpired.
  ctx.reset();
  copy.reset();
  EXPECT_TRUE(watch.expired()) << "the last holder of the operations released them";
}

// ---------------------------------------------------------------------------------
// Signing

TEST(CardBackedKey, DigestSigningRunsOnTheCardAndVerifiesWithTheCertificate) {
  struct Case {
    KeyKind kind;
    const EVP_MD* md;
  };
  const Case cases[] = {
      {kRsa2048, EVP_sha1()}, {kRsa2048, EVP_sha256()}, {kRsa2048, EVP_sha512()}, {kEcP256, EVP_sha256()},
      {kEcP256, EVP_sha1()},  {kEcP384, EVP_sha384()},  {kEcP521, EVP_sha512()},
  };
  // The text mixes multi-byte characters with a run far longer than a digest block (128 bytes for
  // SHA-512), so hashing goes through many blocks and is not settled by a single short one.
  const std::string data = "Harbseal 簽章測試\n" + std::string(5000, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kKindNames[c.kind]) + " " + EVP_MD_get0_name(c.md));
    CardKey card = cardKeyFor(c.kind);
    ASSERT_TRUE(card.key);
    const std::string signature = digestSign(card.key.get(), c.md, data);
    ASSERT_FALSE(signature.empty()) << takeErrors();
    EXPECT_TRUE(digestVerify(certKey(c.kind), c.md, data, signature));
    EXPECT_FALSE(digestVerify(certKey(c.kind), c.md, data + ".", signature));

    // The card saw the digest of the data, named by its digest.
    const std::vector<CardCall> calls = card.card->calls();
    // `digestSign` makes two EVP calls, one for the size and one for the signature, and just one
    // of them may reach the card.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].nid, EVP_MD_get_type(c.md));
    EXPECT_EQ(calls[0].digest, digestOf(c.md, data));
    if (c.kind == kRsa2048) {
      // PKCS#1 v1.5 is deterministic: the same bytes as the software key's.
      EXPECT_EQ(signature, digestSign(pki().keys[c.kind].get(), c.md, data));
    }

    // The key verifies its own signatures, with its public key.
    EXPECT_TRUE(digestVerify(card.key.get(), c.md, data, signature));
    EXPECT_FALSE(digestVerify(card.key.get(), c.md, data + ".", signature));
    EXPECT_EQ(card.card->calls().size(), 1u) << "verification does not use the card";
    ERR_clear_error();
  }
}

TEST(CardBackedKey, SignatureInPiecesAndTheDefaultDigest) {
  CardKey card = cardKeyFor(kRsa2048);
  ASSERT_TRUE(card.key);
  // No digest named: the key's default, SHA-256.
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, card.key.get()), 1);
  // The pieces are fed without their terminating zeros, so the digest equals that of the joined
  // text in `data` below, and a one-call verification must accept the signature.
  for (const char* piece : {"first piece, ", "second piece, ", "last piece"}) {
    ASSERT_EQ(EVP_DigestSignUpdate(ctx.get(), piece, std::strlen(piece)), 1);
  }
  size_t length = 0;
  ASSERT_EQ(EVP_DigestSignFinal(ctx.get(), nullptr, &length), 1);
  // 2048 bits are 256 bytes, and a PKCS#1 v1.5 signature always fills the whole modulus length.
  EXPECT_EQ(length, 256u);
  std::string signature(length, '\0');
  ASSERT_EQ(EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length), 1);
  const std::string data = "first piece, second piece, last piece";
  EXPECT_TRUE(digestVerify(certKey(kRsa2048), EVP_sha256(), data, signature));
  ASSERT_EQ(card.card->calls().size(), 1u);
  EXPECT_EQ(card.card->calls()[0].nid, NID_sha256);
}

TEST(CardBackedKey, OneSignatureIsVerifiedByTheCommandLineTool) {
  // P-384 is signed here with SHA-256, so the 32-byte digest is shorter than the curve's 48-byte
  // order. ECDSA allows that, and the outside tool has to agree.
  for (KeyKind kind : {kRsa2048, kEcP384}) {
    SCOPED_TRACE(kKindNames[kind]);
    CardKey card = cardKeyFor(kind);
    ASSERT_TRUE(card.key);
    const std::string data = "checked by openssl dgst";
    const std::string signature = digestSign(card.key.get(), EVP_sha256(), data);
    ASSERT_FALSE(signature.empty());
    // The public key as the card-backed key writes it.
    writeFile(pki().path("card.pub.pem"), publicKeyPem(card.key.get()));
    writeFile(pki().path("data"), data);
    writeFile(pki().path("signature"), signature);
    CliRun run = runCli("openssl dgst -sha256 -verify " + quoted(pki().path("card.pub.pem")) + " -signature " +
                        quoted(pki().path("signature")) + " " + quoted(pki().path("data")));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Verified OK"), std::string::npos) << run.output;
    // The same signature is now checked against one byte more of data. A non-zero exit shows that
    // the success above depended on the content and not just on readable files.
    writeFile(pki().path("data"), data + "!");
    EXPECT_NE(runCli("openssl dgst -sha256 -verify " + quoted(pki().path("card.pub.pem")) + " -signature " +
                     quoted(pki().path("signature")) + " " + quoted(pki().path("data")))
                  .status,
              0);
  }
}

TEST(CardBackedKey, SigningAGivenDigest) {
  // When no digest is set, the expected answer rests on the length: 32 bytes on an EC key count as
  // SHA-256, 20 as SHA-1, and 36 on an RSA key as MD5+SHA-1. RSA with 32 unnamed bytes is refused,
  // since PKCS#1 v1.5 would have to name the hash inside the signature.
  struct Case {
    const char* name;
    KeyKind kind;
    const EVP_MD* md;  // the digest that made the bytes
    bool setMd;        // told with EVP_PKEY_CTX_set_signature_md
    int cardNid;       // what the card is asked for; NID_undef: refused
  };
  const Case cases[] = {
      {"RSA, SHA-256 set", kRsa2048, EVP_sha256(), true, NID_sha256},
      {"RSA, SHA-224 set", kRsa2048, EVP_sha224(), true, NID_sha224},
      {"RSA, SHA-384 set", kRsa2048, EVP_sha384(), true, NID_sha384},
      {"RSA, MD5+SHA-1 set", kRsa2048, EVP_md5_sha1(), true, NID_md5_sha1},
      {"RSA, raw 36 bytes of TLS", kRsa2048, EVP_md5_sha1(), false, NID_md5_sha1},
      {"RSA, SHA-256 not set", kRsa2048, EVP_sha256(), false, NID_undef},
      {"RSA, MD5 set", kRsa2048, EVP_md5(), true, NID_undef},
      {"EC, SHA-256 set", kEcP256, EVP_sha256(), true, NID_sha256},
      {"EC, SHA-384 set", kEcP384, EVP_sha384(), true, NID_sha384},
      {"EC, SHA-256 not set", kEcP256, EVP_sha256(), false, NID_sha256},
      {"EC, SHA-1 not set", kEcP521, EVP_sha1(), false, NID_sha1},
      {"EC, MD5+SHA-1 set", kEcP256, EVP_md5_sha1(), true, NID_undef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardKey card = cardKeyFor(c.kind);
    ASSERT_TRUE(card.key);
    const std::string digest = digestOf(c.md, "the signed text");
    const std::string signature = signDigest(card.key.get(), c.setMd ? c.md : nullptr, digest);
    // A refusal has three parts: no signature, no call on the card, and at least one line in the
    // error queue. Reading the lines also empties the queue for the next case.
    if (c.cardNid == NID_undef) {
      EXPECT_TRUE(signature.empty());
      EXPECT_TRUE(card.card->calls().empty());
      EXPECT_NE(takeErrors(), "");
      continue;
    }
    ASSERT_FALSE(signature.empty()) << takeErrors();
    ASSERT_EQ(card.card->calls().size(), 1u);
    EXPECT_EQ(card.card->calls()[0].nid, c.cardNid);
    EXPECT_EQ(card.card->calls()[0].digest, digest);
    // An RSA signature over unnamed bytes is verified the same way, with no digest set. ECDSA
    // signatures do not record their digest, so for EC keys the real one can be named even when
    // signing was not told it.
    EXPECT_TRUE(verifyDigest(certKey(c.kind), c.setMd || c.kind != kRsa2048 ? c.md : nullptr, digest, signature));
    std::string wrong = digest;
    // Flips the lowest bit of the first byte, for example 0x5A to 0x5B. The length stays the same,
    // so verification must fail on the value and not on the size.
    wrong[0] ^= 1;
    EXPECT_FALSE(verifyDigest(certKey(c.kind), c.setMd || c.kind != kRsa2048 ? c.md : nullptr, wrong, signature));
    ERR_clear_error();
  }
}

TEST(CardBackedKey, CertificateRequestsSignedOnTheCard) {
  for (KeyKind kind : {kRsa2048, kEcP256}) {
    SCOPED_TRACE(kKindNames[kind]);
    CardKey card = cardKeyFor(kind);
    ASSERT_TRUE(card.key);
    OpenSslPtr<X509_REQ, X509_REQ_free> request(X509_REQ_new());
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("card"), -1, -1, 0);
    ASSERT_EQ(X509_REQ_set_pubkey(request.get(), card.key.get()), 1);
    // X509 signing asks the signature for its algorithm identifier.
    ASSERT_GT(X509_REQ_sign(request.get(), card.key.get(), EVP_sha256()), 0) << takeErrors();
    // Verified with the certificate's key rather than the one inside the request, so it also shows
    // that the card signed with the expected private key.
    EXPECT_EQ(X509_REQ_verify(request.get(), certKey(kind)), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()),
              kind == kRsa2048 ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256);

    BioPtr out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_X509_REQ(out.get(), request.get()), 1);
    char* bytes = nullptr;
    long length = BIO_get_mem_data(out.get(), &bytes);
    writeFile(pki().path("request.pem"), std::string(bytes, static_cast<size_t>(length)));
    // The tool checks the request against the public key it carries, which also tests that
    // `X509_REQ_set_pubkey` could encode the card-backed key.
    CliRun run = runCli("openssl req -verify -noout -in " + quoted(pki().path("request.pem")));
    EXPECT_EQ(run.status, 0) << run.output;
  }

  // MD5+SHA-1 names no X509 signature algorithm: refused, not a broken request.
  CardKey card = cardKeyFor(kRsa2048);
  OpenSslPtr<X509_REQ, X509_REQ_free> request(X509_REQ_new());
  ASSERT_EQ(X509_REQ_set_pubkey(request.get(), card.key.get()), 1);
  // On success the return value is the signature's length, so failure is anything not above 0.
  EXPECT_LE(X509_REQ_sign(request.get(), card.key.get(), EVP_md5_sha1()), 0);
  EXPECT_TRUE(card.card->calls().empty());
  ERR_clear_error();
}

// ---------------------------------------------------------------------------------
// CMS

TEST(CardBackedKey, AgentCmsSigningWithACardKeyVerifies) {
  struct Form {
    const char* name;
    bool detached;
    bool smime;
  };
  const Form forms[] = {
      {"attached PEM body", false, false}, {"detached PEM body", true, false}, {"S/MIME", false, true}};
  const std::string data = "line one\nline two 第二行\n";
  // The same text as `data` with CRLF line ends. Signing turns the line ends into this form before
  // hashing, so the card's digest, detached verification and the verified record are all compared
  // with this string.
  const std::string signedContent = "line one\r\nline two 第二行\r\n";
  for (KeyKind kind : {kRsa2048, kEcP256, kEcP384}) {
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(kKindNames[kind]) + " / " + form.name);
      CardKey card = cardKeyFor(kind);
      ASSERT_TRUE(card.key);
      X509* cert = pki().certs[kind].get();
      const std::string text = signCms(cert, card.key.get(), data, form.detached, form.smime);
      ASSERT_EQ(card.card->calls().size(), 1u);
      EXPECT_EQ(card.card->calls()[0].nid, NID_sha1);
      // The card was given the digest of the content itself, so this signature has no signed
      // attributes. `CmsWithSignedAttributesVerifies` covers the other form, where the digest must
      // differ.
      EXPECT_EQ(card.card->calls()[0].digest, digestOf(EVP_sha1(), signedContent));

      // For the PEM forms `signCms` returns only the body, so the BEGIN and END lines are added
      // for the command line tool. `verifyCms` below takes the text as it was returned. An S/MIME
      // message is already complete.
      const std::string message = form.smime ? text : "-----BEGIN CMS-----\n" + text + "-----END CMS-----\n";
      CliRun run = cliVerifyCms(message, form.smime, form.detached ? signedContent : "");
      EXPECT_EQ(run.status, 0) << run.output;
      MessageRecord record = verifyCms(text, signedContent, form.detached, form.smime);
      EXPECT_EQ(record.data, signedContent);

      if (!form.smime) {
        const std::string printed = cliPrintCms(message);
        // The signer entry names plain rsaEncryption for RSA, with the digest listed separately,
        // but a combined algorithm for ECDSA. A key that reported the wrong identifier could still
        // verify in some readers, so the printed form is checked too.
        EXPECT_NE(printed.find(kind == kRsa2048 ? "signatureAlgorithm:\nalgorithm:rsaEncryption"
                                                : "signatureAlgorithm:\nalgorithm:ecdsa-with-SHA1"),
                  std::string::npos)
            << printed;
      }
    }
  }
}

TEST(CardBackedKey, CmsWithSignedAttributesVerifies) {
  for (KeyKind kind : {kRsa2048, kEcP256, kEcP521}) {
    SCOPED_TRACE(kKindNames[kind]);
    CardKey card = cardKeyFor(kind);
    ASSERT_TRUE(card.key);
    const std::string data = "signed with attributes";
    const std::string pem = cmsSignWithAttributes(pki().certs[kind].get(), card.key.get(), EVP_sha256(), data);
    ASSERT_FALSE(pem.empty()) << takeErrors();
    // One card signature, over the signed attributes rather than the content.
    ASSERT_EQ(card.card->calls().size(), 1u);
    EXPECT_EQ(card.card->calls()[0].nid, NID_sha256);
    // With attributes, the content's digest is placed inside them as messageDigest, and what gets
    // signed is the digest of the encoded attributes. Equal values here would mean the attributes
    // had been left out.
    EXPECT_NE(card.card->calls()[0].digest, digestOf(EVP_sha256(), data));

    CliRun run = cliVerifyCms(pem, false);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string printed = cliPrintCms(pem);
    EXPECT_NE(printed.find("signedAttrs:\nobject:contentType"), std::string::npos) << printed;
    EXPECT_NE(printed.find("object:messageDigest"), std::string::npos) << printed;
    EXPECT_NE(printed.find(kind == kRsa2048 ? "signatureAlgorithm:\nalgorithm:rsaEncryption"
                                            : "signatureAlgorithm:\nalgorithm:ecdsa-with-SHA256"),
              std::string::npos)
        << printed;
  }
}

// ---------------------------------------------------------------------------------
// Decryption

TEST(CardBackedKey, RsaDecryptionRunsOnTheCard) {
  CardKey card = cardKeyFor(kRsa2048);
  ASSERT_TRUE(card.key);
  const std::string secret = "a content key of 32 bytes here!!";
  const std::string cipher = rsaCrypt(certKey(kRsa2048), true, secret);
  ASSERT_EQ(cipher.size(), 256u);
  EXPECT_EQ(rsaCrypt(card.key.get(), false, cipher), secret);
  // `rsaCrypt` calls decrypt twice, first for the size only. One decryption on the card shows that
  // the size query is answered without it.
  EXPECT_EQ(card.card->decryptions(), 1);

  // Encryption with the card-backed key uses its public key, and the software key opens it.
  const std::string sealed = rsaCrypt(card.key.get(), true, secret);
  ASSERT_EQ(sealed.size(), 256u);
  EXPECT_EQ(rsaCrypt(pki().keys[kRsa2048].get(), false, sealed), secret);
  EXPECT_EQ(card.card->decryptions(), 1);

  // Only PKCS#1 v1.5: OAEP is refused before the card is asked.
  EXPECT_EQ(rsaCrypt(card.key.get(), false, cipher, RSA_PKCS1_OAEP_PADDING), "");
  EXPECT_EQ(card.card->decryptions(), 1);
  ERR_clear_error();
}

TEST(CardBackedKey, CmsEnvelopesOpenWithTheCardKey) {
  CardKey card = cardKeyFor(kRsa2048);
  ASSERT_TRUE(card.key);
  X509* cert = pki().certs[kRsa2048].get();
  // The length 17 is given because the literal contains a zero byte: without it the string would
  // stop after the first 10 characters. This tests that envelopes carry binary content whole.
  const std::string data = std::string("enveloped \0 bytes", 17) + std::string(300, 'q');

  // The agent's own S/MIME envelope and its opening.
  const std::string smime = encryptSmime(cert, data);
  std::optional<MessageRecord> opened = decryptSmime(smime, card.key.get(), cert);
  ASSERT_TRUE(opened) << takeErrors();
  std::string expected;
  // The opened envelope is reported as upper-case hex, and `encryptSmime` puts a text header and a
  // blank line in front of the data. Both have to be rebuilt for the comparison.
  hexUpper("Content-type: text/plain\r\n\r\n" + data, expected);
  EXPECT_EQ(opened->data, expected);
  EXPECT_EQ(card.card->decryptions(), 1);

  // An AES envelope made with CMS_encrypt, opened with CMS_decrypt.
  X509StackPtr recipients = testpki::stackOf({cert});
  BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY));
  ASSERT_NE(cms, nullptr);
  BioPtr out(BIO_new(BIO_s_mem()));
  ASSERT_EQ(CMS_decrypt(cms.get(), card.key.get(), cert, nullptr, out.get(), CMS_BINARY), 1) << takeErrors();
  char* bytes = nullptr;
  long length = BIO_get_mem_data(out.get(), &bytes);
  EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), data);
  EXPECT_EQ(card.card->decryptions(), 2);

  // An envelope the command line tool made.
  testpki::writePem(pki().path("recipient.pem"), cert);
  writeFile(pki().path("plain"), data);
  // `-binary` keeps the tool from changing line ends in the file. No text header is added on this
  // path, so the expected hex below is that of the data alone.
  CliRun run = runCli("openssl cms -encrypt -aes128 -binary -in " + quoted(pki().path("plain")) + " -out " +
                      quoted(pki().path("enveloped")) + " " + quoted(pki().path("recipient.pem")));
  ASSERT_EQ(run.status, 0) << run.output;
  opened = decryptSmime(testpki::readFile(pki().path("enveloped")), card.key.get(), cert);
  ASSERT_TRUE(opened);
  expected.clear();
  hexUpper(data, expected);
  EXPECT_EQ(opened->data, expected);
  // The same card served all three envelopes, one decryption for each: 1 after the agent's own, 2
  // after `CMS_decrypt`, 3 here.
  EXPECT_EQ(card.card->decryptions(), 3);
}

// ---------------------------------------------------------------------------------
// Failures

TEST(CardBackedKey, ACardThatRefusesOrAnswersWronglyFailsTheCallCleanly) {
  struct Case {
    const char* name;
    KeyKind kind;
    CardFault fault;
    // Searched for as a part of the collected lines, since OpenSSL may add entries of its own. An
    // exception that is not a `std::exception` has no message to pass on, so its case expects only
    // the general reason.
    const char* reason;  // the error line the key leaves
  };
  const Case cases[] = {
      {"RSA card throws", kRsa2048, CardFault::Throws, "card refused the operation: the card said no (6982)"},
      {"EC card throws", kEcP256, CardFault::Throws, "card refused the operation: the card said no (6982)"},
      {"RSA card throws no std::exception", kRsa2048, CardFault::ThrowsNonStd, "card refused the operation"},
      {"RSA signature too long", kRsa2048, CardFault::LongSignature, "card answer has the wrong form"},
      {"EC signature too long", kEcP384, CardFault::LongSignature, "card answer has the wrong form"},
      {"EC signature no DER", kEcP256, CardFault::GarbageSignature, "card answer has the wrong form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardKey card = cardKeyFor(c.kind, c.fault);
    ASSERT_TRUE(card.key);
    // Starts from an empty queue, so that the reason found below must come from this signing call.
    ERR_clear_error();
    EXPECT_EQ(digestSign(card.key.get(), EVP_sha256(), "data"), "");
    std::string errors = takeErrors();
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    // The same fault is tried through `EVP_PKEY_sign`, which gets a finished digest instead of
    // data. Both ways in must turn the card's exception or malformed answer into a plain failure
    // with a reason.
    EXPECT_EQ(signDigest(card.key.get(), EVP_sha256(), digestOf(EVP_sha256(), "data")), "");
    errors = takeErrors();
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;

    // The agent's CMS signing answers its signing failure.
    std::string code;
    try {
      // Signing is expected to throw. If it returned normally, `code` would stay empty and the
      // comparison below would fail.
      signCms(pki().certs[c.kind].get(), card.key.get(), "data", false, false);
    } catch (const ErrorCode& error) {
      code = error.code();
    }
    EXPECT_EQ(code, "EM0015");
    // One call each from `digestSign`, `signDigest` and `signCms`. A failed answer does not lead
    // to a silent second attempt on the card.
    EXPECT_EQ(card.card->calls().size(), 3u);
    ERR_clear_error();

    // The key still signs once the card answers again.
    CardKey healthy{std::make_shared<SoftwareCard>(pki().keys[c.kind].get()), nullptr};
    // This is a new key on a new, faultless card holding the same private key. Its signature shows
    // that the failures above left nothing behind that stops later card-backed keys from working.
    healthy.key = makeCardBackedKey(certKey(c.kind), healthy.card);
    EXPECT_FALSE(digestSign(healthy.key.get(), EVP_sha256(), "data").empty());
  }

  // Decryption: a refusal, and a plain text longer than PKCS#1 v1.5 can carry.
  const std::string cipher = rsaCrypt(certKey(kRsa2048), true, "secret");
  for (CardFault fault : {CardFault::Throws, CardFault::ThrowsNonStd, CardFault::LongSignature}) {
    SCOPED_TRACE(static_cast<int>(fault));
    CardKey card = cardKeyFor(kRsa2048, fault);
    ASSERT_TRUE(card.key);
    EXPECT_EQ(rsaCrypt(card.key.get(), false, cipher), "");
    // The shorter text fits both throwing faults, with or without a message after it. For
    // decryption the overlong answer is caught by the same check of form as an overlong signature.
    EXPECT_NE(takeErrors().find(fault == CardFault::LongSignature ? "card answer has the wrong form"
                                                                  : "card refused the operation"),
              std::string::npos);
    // A key block that cannot be opened makes OpenSSL go on with a random content key
    // (so that a failure cannot be told from a wrong key by its timing): the content
    // then fails its padding check, or, once in about 256 times, opens to noise. It
    // never opens to the message.
    const std::optional<MessageRecord> opened =
        decryptSmime(encryptSmime(pki().certs[kRsa2048].get(), "x"), card.key.get(), pki().certs[kRsa2048].get());
    EXPECT_TRUE(!opened || opened->data != "x") << "a card that failed opened the message";
    // One attempt by `rsaCrypt` and one by `decryptSmime`: the card was asked both times, and the
    // failure came from its answer.
    EXPECT_EQ(card.card->decryptions(), 2);
  }
  ERR_clear_error();
}

TEST(CardBackedKey, WhatTheCardCannotDoIsRefusedBeforeAskingIt) {
  struct Case {
    const char* name;
    KeyKind kind;
    const EVP_MD* md;
    // 0 is free to mean "not set" because no OpenSSL RSA padding constant has that value.
    int padding;  // 0: not set
  };
  const Case cases[] = {
      {"RSA with MD5", kRsa2048, EVP_md5(), 0},
      {"RSA with SHA3-256", kRsa2048, EVP_sha3_256(), 0},
      {"RSA with PSS padding", kRsa2048, EVP_sha256(), RSA_PKCS1_PSS_PADDING},
      {"EC with MD5+SHA-1", kEcP256, EVP_md5_sha1(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CardKey card = cardKeyFor(c.kind);
    ASSERT_TRUE(card.key);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Filled in by the init call and owned by `ctx`, so it must not be freed. The `&&` chain below
    // touches it only after init has succeeded.
    EVP_PKEY_CTX* pctx = nullptr;
    // The refusal may come at init, when the padding is set, or only when signing. The test
    // accepts any of these points, as long as no signature results and the card is not called.
    bool signedIt = EVP_DigestSignInit(ctx.get(), &pctx, c.md, nullptr, card.key.get()) == 1 &&
                    (c.padding == 0 || EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding) == 1);
    if (signedIt) {
      // 512 bytes is more than an RSA 2048 or P-256 signature needs, so a failure here cannot be
      // blamed on a short buffer.
      size_t length = 512;
      unsigned char signature[512];
      signedIt = EVP_DigestSign(ctx.get(), signature, &length, bytes(std::string("x")), 1) == 1;
    }
    EXPECT_FALSE(signedIt);
    EXPECT_TRUE(card.card->calls().empty());
    ERR_clear_error();
  }
}

// ---------------------------------------------------------------------------------
// Threads

TEST(CardBackedKey, TwoThreadsSignWithTwoKeysAtOnce) {
  CardKey rsa = cardKeyFor(kRsa2048);
  CardKey ec = cardKeyFor(kEcP256);
  ASSERT_TRUE(rsa.key && ec.key);
  constexpr int kRounds = 25;
  // A simple starting gate: each thread counts itself in and then waits for the other, so the two
  // signing loops overlap instead of one finishing before the other begins.
  std::atomic<int> ready{0};
  auto signMany = [&](KeyKind kind, EVP_PKEY* key, std::vector<std::string>& signatures) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      // Each thread appends to a vector of its own, so no lock is needed. A failed signature is
      // stored as an empty string, which keeps the count right and fails later in verification.
      signatures.push_back(digestSign(key, EVP_sha256(), "round " + std::to_string(i) + " of " + kKindNames[kind]));
    }
  };
  std::vector<std::string> rsaSignatures, ecSignatures;
  // `std::thread` copies its arguments, so `std::ref` is needed for the results to land in the
  // vectors declared here.
  std::thread first(signMany, kRsa2048, rsa.key.get(), std::ref(rsaSignatures));
  std::thread second(signMany, kEcP256, ec.key.get(), std::ref(ecSignatures));
  first.join();
  second.join();

  // The sizes are asserted before the loop because it indexes both vectors up to `kRounds`.
  ASSERT_EQ(rsaSignatures.size(), static_cast<size_t>(kRounds));
  ASSERT_EQ(ecSignatures.size(), static_cast<size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    // The text has to match what the thread signed, letter for letter, including the name from
    // `kKindNames`: round 3 is "round 3 of RSA 2048".
    EXPECT_TRUE(
        digestVerify(certKey(kRsa2048), EVP_sha256(), "round " + std::to_string(i) + " of RSA 2048", rsaSignatures[i]))
        << i;
    EXPECT_TRUE(
        digestVerify(certKey(kEcP256), EVP_sha256(), "round " + std::to_string(i) + " of EC P-256", ecSignatures[i]))
        << i;
  }
  // 25 calls on each card show that the threads did not reach each other's card, even though both
  // keys were in use at once.
  EXPECT_EQ(rsa.card->calls().size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(ec.card->calls().size(), static_cast<size_t>(kRounds));
}
