// CMS signed data and S/MIME enveloped data, checked against the openssl command
// line tool: what signCms and encryptSmime write, the tool verifies and opens; what
// the tool writes, verifyCms and decryptSmime read.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "message/CmsMessages.h"
#include "tests/unit/TestPki.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
using testpki::CertSpec;

namespace {

// ---------------------------------------------------------------------------------
// Test PKI: a CA, a user certificate issued by it, and a second key pair.

struct Pki {
  // Members are built in this order, so the directory and the three keys exist before the
  // constructor body calls path() and signs certificates with them.
  testpki::TempDir dir;
  EvpPkeyPtr caKey = testpki::makeRsaKey();
  EvpPkeyPtr userKey = testpki::makeRsaKey();
  EvpPkeyPtr otherKey = testpki::makeRsaKey();
  X509Ptr ca;
  X509Ptr user;
  X509Ptr other;

  // The order matters: issue() signs with ca and caKey, so the CA certificate has to be made
  // before the two it issues. Only the files that the command line tool is given are written out;
  // the other pair stays in memory.
  Pki() {
    CertSpec caProfile;
    caProfile.subject = {{"C", "TW"}, {"O", "Harbseal Test"}, {"CN", "Harbseal Test CA"}};
    caProfile.ca = true;
    caProfile.keyUsage = "keyCertSign, cRLSign";
    ca = testpki::makeCert(caProfile, caKey.get());
    user = issue({{"C", "TW"}, {"CN", "王小明"}}, "1001", userKey.get());
    other = issue({{"C", "TW"}, {"CN", "Other"}}, "1002", otherKey.get());
    testpki::writePem(path("ca.pem"), ca.get());
    testpki::writePem(path("user.pem"), user.get());
    testpki::writeKeyPem(path("user.key"), userKey.get());
  }

  // Signs a certificate for the public half of key with the test CA. The digest is the one used
  // for the certificate's own signature, not the one for messages signed later with the key.
  X509Ptr issue(std::vector<std::pair<std::string, std::string>> subject, const char* serial, EVP_PKEY* key,
                const EVP_MD* digest = EVP_sha256(), const std::string& notAfter = "") const {
    CertSpec profile;
    profile.subject = std::move(subject);
    profile.serialHex = serial;
    profile.keyUsage = "digitalSignature, keyEncipherment, dataEncipherment";
    profile.digest = digest;
    // An empty notAfter leaves the default validity of the profile. When an end is given, the
    // start moves to 2020, so an end date in the past, such as 20210101000000Z, still lies after
    // the start.
    if (!notAfter.empty()) {
      profile.notBefore = "20200101000000Z";
      profile.notAfter = notAfter;
    }
    return testpki::makeCert(profile, key, ca.get(), caKey.get());
  }

  std::string path(const std::string& name) const { return (dir.path / name).string(); }
};

// The PKI is built on the first call and shared by every test in the process, which saves
// generating keys again. Files in its directory are shared too, so a helper writing a fixed name
// replaces what an earlier call left there.
const Pki& pki() {
  static Pki shared;
  return shared;
}

// ---------------------------------------------------------------------------------
// Files and the command line tool.

void writeFile(const std::string& path, const std::string& bytes) {
  // Binary mode and the explicit length keep line ends and NUL bytes exactly as given, which the
  // CR LF and binary cases depend on.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A status of -1 stands for a command that could not be started or did not exit normally;
// otherwise it is the exit code.
struct CliRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// The redirection is appended to the command text, so command should be a single command: in a
// pipeline it would apply to the last part only.
CliRun runCli(const std::string& command) {
  CliRun result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // pclose returns a wait status, not an exit code, so it has to be unpacked. A tool ended by a
  // signal gives -1 and cannot pass for exit code 0.
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Keeps the shell from splitting or expanding a path. The path itself must not contain a single
// quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// One way of writing a signed message: whether the content is left out, and whether the text
// carries MIME headers or is a bare base64 body.
struct Form {
  const char* name;
  bool detached;
  bool smime;
};
// Tests pick entries by position, kForms[0] for the attached PEM body and kForms[2] for attached
// S/MIME, so new forms belong at the end.
const Form kForms[] = {
    {"attached PEM body", false, false},
    {"detached PEM body", true, false},
    {"S/MIME", false, true},
    {"S/MIME without content", true, true},
};

// Writes a signed-data text as the tool reads it: the PEM body gets its marker lines.
std::string messageFile(const std::string& text, bool smime, const std::string& name = "message") {
  // The text must end in LF for the PEM form, because the END marker is appended directly and has
  // to start its own line. Each call with the same name overwrites the previous message.
  const std::string path = pki().path(name);
  writeFile(path, smime ? text : "-----BEGIN CMS-----\n" + text + "-----END CMS-----\n");
  return path;
}

// `openssl cms -verify` against the test CA; gives the tool's run and the content it wrote.
CliRun cliVerify(const std::string& text, const Form& form, const std::string& data, std::string& content) {
  std::string command = "openssl cms -verify -CAfile " + quoted(pki().path("ca.pem")) + " -inform " +
                        (form.smime ? "SMIME" : "PEM") + " -in " + quoted(messageFile(text, form.smime));
  if (form.detached) {
    // The content is stored with its line ends as given. Without -binary the tool converts them to
    // CR LF while it verifies, which is why LF data passes here although verifyCms needs the
    // converted form.
    writeFile(pki().path("content"), data);
    command += " -content " + quoted(pki().path("content"));
  }
  const std::string out = pki().path("verified");
  // Removing the old output first means that a failed run cannot be credited with content that an
  // earlier run wrote.
  std::remove(out.c_str());
  CliRun result = runCli(command + " -out " + quoted(out));
  content = testpki::readFile(out);
  return result;
}

// `openssl cms -cmsout -print` with the blanks taken out, so that indentation does not matter.
std::string cliPrint(const std::string& text, bool smime) {
  CliRun result = runCli("openssl cms -cmsout -print -noout -inform " + std::string(smime ? "SMIME" : "PEM") + " -in " +
                   quoted(messageFile(text, smime, "printed")));
  // A non-fatal check is used because gtest's ASSERT macros work only in functions returning void.
  // After a failure the caller still gets the output and its own checks fail as well.
  EXPECT_EQ(result.status, 0) << result.output;
  std::string compact;
  // Only spaces go; line feeds stay, so a search text can span a label and the line below it.
  // Spaces inside names vanish too: "Harbseal Test CA" is searched for as "HarbsealTestCA".
  for (char c : result.output) {
    if (c != ' ') compact.push_back(c);
  }
  return compact;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The PEM body of a message the tool wrote in PEM form.
std::string pemBodyOf(const std::string& pem) {
  // The text must start with the BEGIN line, since everything up to the first LF is dropped. The
  // result keeps the LF before the END marker, which verifyCms requires after the last base64
  // line.
  const size_t begin = pem.find('\n') + 1;
  const size_t end = pem.rfind("-----END");
  return pem.substr(begin, end - begin);
}

// Text-mode content: every line end (LF, CR LF, CRs then LF) becomes CR LF.
std::string crlf(const std::string& data) {
  std::string out;
  // CRs are copied at first and taken back when an LF follows. For "a\r\r\nb" both CRs are popped
  // and one CR LF is added, giving "a\r\nb", while in "a\rb" no LF comes and the CR stays.
  for (char c : data) {
    if (c == '\n') {
      while (!out.empty() && out.back() == '\r') out.pop_back();
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Serves two ends: it makes control characters readable in failure traces, and it gives the form
// in which decryptSmime returns its data.
std::string hex(const std::string& bytes) {
  std::string out;
  hexUpper(bytes, out);
  return out;
}

// The error lines of the failure thrownCode caught last; none when the body succeeded.
std::vector<std::string> gThrownLines;

// Turns an expected failure into a value that can be compared: the code of the ErrorCode, or an
// empty string when body returns. Other exception types pass through and fail the test.
std::string thrownCode(const std::function<void()>& body) {
  // Clearing first keeps the lines of an earlier failure from being taken for those of this call.
  gThrownLines.clear();
  try {
    body();
  } catch (const ErrorCode& error) {
    gThrownLines = error.lines();
    return error.code();
  }
  return "";
}

// gtest allows one capture of standard output at a time, so calls to this helper must not be
// nested.
std::string printedBy(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------
// A key shaped like the card's: the RSA key holds only the public numbers, and its
// private operations run through an RSA method (sign, private encrypt, private
// decrypt hooks), here forwarded to a software key that stands in for the card.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::atomic<int> gCardOperations{0};
// While set, the three hooks report failure without touching the software key. They still count
// the call, so a test can tell a refusing card from one that was never asked.
std::atomic<bool> gCardRefuses{false};

// The slot is registered once, on first use. Storing and reading the inner key must go through the
// same index, or the hooks would find nothing.
int cardIndex() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Finds the software key that cardLikeKey attached, or null when none is attached, which the hooks
// treat like a refusal. The cast is needed because the private operations take a non-const RSA.
RSA* cardInside(const RSA* rsa) {
  auto* real = static_cast<EVP_PKEY*>(RSA_get_ex_data(rsa, cardIndex()));
  return real ? const_cast<RSA*>(EVP_PKEY_get0_RSA(real)) : nullptr;
}

// OpenSSL's sign hook reports 1 for success and 0 for failure, unlike the two hooks below, where
// the result is a length and -1 means failure.
int cardSign(int type, const unsigned char* m, unsigned int length, unsigned char* sig, unsigned int* sigLength,
             const RSA* rsa) {
  ++gCardOperations;
  RSA* inside = cardInside(rsa);
  return gCardRefuses || !inside ? 0 : RSA_sign(type, m, length, sig, sigLength, inside);
}

// Covers signing paths that pad the digest themselves and ask for the raw private operation
// instead of the sign hook.
int cardEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  ++gCardOperations;
  RSA* inside = cardInside(rsa);
  return gCardRefuses || !inside ? -1 : RSA_private_encrypt(length, from, to, inside, padding);
}

// Used when an enveloped message is opened: the content key is encrypted to the RSA key and comes
// back through this call. The result is the number of bytes recovered.
int cardDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  ++gCardOperations;
  RSA* inside = cardInside(rsa);
  return gCardRefuses || !inside ? -1 : RSA_private_decrypt(length, from, to, inside, padding);
}

const RSA_METHOD* cardMethod() {
  // Built once and kept for the whole process, because each RSA object made with it holds only a
  // pointer to the table.
  static RSA_METHOD* method = [] {
    // Starting from a copy of the default method keeps the public operations working with n and e;
    // only the private ones are redirected.
    RSA_METHOD* made = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set_sign(made, cardSign);
    RSA_meth_set_priv_enc(made, cardEncrypt);
    RSA_meth_set_priv_dec(made, cardDecrypt);
    return made;
  }();
  return method;
}

// `inside` must outlive the key.
EvpPkeyPtr cardLikeKey(EVP_PKEY* inside) {
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(EVP_PKEY_get0_RSA(inside), &n, &e, nullptr);
  RSA* rsa = RSA_new();
  // RSA_set0_key takes ownership of the numbers, so copies are passed and the inner key keeps its
  // own. With no private exponent, a private operation can succeed only by way of the hooks.
  RSA_set0_key(rsa, BN_dup(n), BN_dup(e), nullptr);
  // Stores a bare pointer without taking a reference, hence the lifetime rule above.
  RSA_set_ex_data(rsa, cardIndex(), inside);
  RSA_set_method(rsa, cardMethod());  // before the key is wrapped, as the card key does
  EvpPkeyPtr key(EVP_PKEY_new());
  // Ownership of rsa passes to key here. OpenSSL 3 looks at the RSA method at this moment to
  // decide whether the key must be used through its own method, so a method set afterwards could
  // be bypassed.
  EVP_PKEY_assign_RSA(key.get(), rsa);
  return key;
}

#pragma GCC diagnostic pop

class CmsMessages : public testing::Test {
 protected:
  // A fatal assertion may end a test while the card still refuses, so the switch is reset before
  // each test. The operation counter is not reset here; tests set it to zero before they count.
  void SetUp() override { gCardRefuses = false; }
};

using ErrorLines = std::vector<std::string>;

}  // namespace

// ---------------------------------------------------------------------------------
// signCms

TEST_F(CmsMessages, EverySignedFormVerifiesWithTheCliAndHasOneBareSha1Signer) {
  // The texts cover no line end at all, LF ends, CR LF with multi-byte characters, and a body long
  // enough to fill many base64 lines.
  const std::string texts[] = {
      "abc",
      "a\nb\n",
      "第一行\r\n第二行",
      std::string(3000, 'x') + "\nend",
  };
  for (const Form& form : kForms) {
    for (const std::string& data : texts) {
      SCOPED_TRACE(std::string(form.name) + " / " + data.substr(0, 20));
      const std::string text = signCms(pki().user.get(), pki().userKey.get(), data, form.detached, form.smime);

      if (form.smime) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(text.rfind("MIME-Version: 1.0\n", 0), 0u) << text;
        EXPECT_NE(text.find("Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\n"),
                  std::string::npos);
        EXPECT_NE(text.find("Content-Transfer-Encoding: base64\n\n"), std::string::npos);
        // Detached S/MIME also stays application/pkcs7-mime. The content is then not in the text
        // at all and has to be handed over separately, as cliVerify does.
        EXPECT_EQ(text.find("multipart/signed"), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
      } else {
        // Base64 lines of 64 characters, the last one shorter or equal, each ending in LF.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("-----"), std::string::npos);
        EXPECT_EQ(text.back(), '\n');
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
          // A line is the last one when its LF ends the text. With 100 base64 characters the first
          // line has 64 and the LF at 64 is not the end; the second runs from 65 to 101, which is
          // 36 characters and the last.
          const bool last = end + 1 == text.size();
          EXPECT_TRUE(last ? end - start <= 64 : end - start == 64) << "line at " << start;
          start = end + 1;
        }
      }

      std::string content;
      CliRun verified = cliVerify(text, form, data, content);
      EXPECT_EQ(verified.status, 0) << verified.output;
      EXPECT_EQ(content, crlf(data));

      const std::string printed = cliPrint(text, form.smime);
      EXPECT_EQ(count(printed, "d.certificate:"), 1u) << "only the signer certificate";
      // The colon directly after "digestAlgorithm" keeps the plural "digestAlgorithms:" of the
      // outer set from matching, so this counts signers only.
      EXPECT_EQ(count(printed, "digestAlgorithm:\n"), 1u) << "one SignerInfo";
      EXPECT_EQ(count(printed, "digestAlgorithm:\nalgorithm:sha1(1.3.14.3.2.26)"), 1u);
      EXPECT_EQ(count(printed, "digestAlgorithms:\nalgorithm:sha1(1.3.14.3.2.26)"), 1u);
      // Without signed attributes the signature covers the content digest directly. The leading LF
      // keeps "unsignedAttrs:" from being counted.
      EXPECT_EQ(count(printed, "\nsignedAttrs:\n<ABSENT>"), 1u);
      EXPECT_EQ(count(printed, "d.issuerAndSerialNumber:\nissuer:C=TW,O=HarbsealTest,CN=HarbsealTestCA"), 1u);
      EXPECT_EQ(count(printed, "eContent:<ABSENT>"), form.detached ? 1u : 0u);

      // And back through verifyCms; detached content is given as it was signed (CR LF).
      MessageRecord record = verifyCms(text, form.detached ? crlf(data) : data, form.detached, form.smime);
      EXPECT_EQ(record.data, crlf(data));
      ASSERT_TRUE(record.signerCertificate);
      // X509_cmp returns 0 for equal certificates whichever objects hold them; the pointer check
      // that follows then shows that the two objects differ.
      EXPECT_EQ(X509_cmp(record.signerCertificate.get(), pki().user.get()), 0);
      EXPECT_NE(record.signerCertificate.get(), pki().user.get()) << "the record owns a copy";
    }
  }
}

// The expected contents are spelled out instead of being computed with crlf(), so this also backs
// up the helper that other tests rely on.
TEST_F(CmsMessages, SignedContentHasCrLfLineEnds) {
  struct Case {
    std::string data;
    std::string content;
  } cases[] = {
      {"a\nb", "a\r\nb"},         {"a\r\nb", "a\r\nb"}, {"a\r\r\nb", "a\r\nb"}, {"a\nb\n", "a\r\nb\r\n"},
      {"ab\n\n", "ab\r\n\r\n"}, {"ab", "ab"},         {"a\rb", "a\rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.data));
    const std::string text = signCms(pki().user.get(), pki().userKey.get(), c.data, false, false);
    // The message is attached, so the content argument stays empty and the record's data comes
    // from the message itself.
    EXPECT_EQ(verifyCms(text, "", false, false).data, c.content);
    std::string content;
    EXPECT_EQ(cliVerify(text, kForms[0], "", content).status, 0);
    EXPECT_EQ(content, c.content);
  }
}

// Two things are kept apart here: the digest name that is logged depends on the certificate, while
// the digest in the message does not. A SHA-256 certificate logs SHA256, those with SHA-384 and
// SHA-512 log SHA1, and the signer entry is SHA-1 in all four cases.
TEST_F(CmsMessages, SignerDigestIsSha1WhateverTheCertificateAlgorithm) {
  struct Case {
    const EVP_MD* certificateDigest;
    const char* logged;  // the certificate digest rule's name, traced before signing
  } cases[] = {
      {EVP_sha1(), "SHA1"}, {EVP_sha256(), "SHA256"}, {EVP_sha384(), "SHA1"}, {EVP_sha512(), "SHA1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // The certificate holds the user's public key, so userKey still matches it and signing is not
    // turned down for a wrong pair.
    X509Ptr cert = pki().issue({{"CN", "Digest"}}, "2001", pki().userKey.get(), c.certificateDigest);
    std::string text;
    const std::string printed =
        printedBy([&] { text = signCms(cert.get(), pki().userKey.get(), "abc", false, false); });
    // The search text must match the log line letter for letter, including its spelling.
    EXPECT_EQ(count(printed, "Sign alogrithm:"), 1u) << printed;
    EXPECT_NE(printed.find(std::string("Sign alogrithm:") + c.logged + "\n"), std::string::npos) << printed;
    const std::string structure = cliPrint(text, false);
    EXPECT_EQ(count(structure, "digestAlgorithm:\nalgorithm:sha1(1.3.14.3.2.26)"), 1u);
    EXPECT_EQ(count(structure, "\nsignedAttrs:\n<ABSENT>"), 1u);
  }
}

TEST_F(CmsMessages, SigningWithAKeyOfAnotherCertificateFailsWithEM0015) {
  // Before, such a call returned signed data without any signer.
  X509* user = pki().user.get();
  EVP_PKEY* wrongKey = pki().otherKey.get();
  for (const Form& form : kForms) {
    // All three faults must give the same code and the same single line, in each of the four
    // forms.
    struct Case {
      const char* name;
      X509* cert;
      EVP_PKEY* key;
    } cases[] = {{"other key", user, wrongKey}, {"no key", user, nullptr}, {"no certificate", nullptr, wrongKey}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + " / " + c.name);
      std::string text = "untouched";
      // The assignment runs only if signCms returns, so an unchanged text shows that no partial
      // message came back.
      EXPECT_EQ(thrownCode([&] { text = signCms(c.cert, c.key, "abc", form.detached, form.smime); }), "EM0015");
      EXPECT_EQ(text, "untouched");
      EXPECT_EQ(gThrownLines, ErrorLines{"簽章失敗"});
    }
  }
}

TEST_F(CmsMessages, CardLikeKeySignsAndDecryptsThroughItsMethod) {
  // The inner key belongs to the shared PKI and therefore outlives this wrapper, as cardLikeKey
  // requires.
  EvpPkeyPtr card = cardLikeKey(pki().userKey.get());
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    gCardOperations = 0;
    const std::string text = signCms(pki().user.get(), card.get(), "a\nb", form.detached, form.smime);
    // The test asks for more than zero calls, not an exact number, because the library decides
    // which hook it uses and how often.
    EXPECT_GT(gCardOperations.load(), 0) << "the private operation ran on the card";
    std::string content;
    CliRun verified = cliVerify(text, form, "a\nb", content);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(content, "a\r\nb");
  }

  gCardOperations = 0;
  std::optional<MessageRecord> opened =
      decryptSmime(encryptSmime(pki().user.get(), "secret"), card.get(), pki().user.get());
  EXPECT_GT(gCardOperations.load(), 0);
  ASSERT_TRUE(opened);
  // The record holds the decrypted bytes in hex, including the header that encryptSmime puts
  // before the data.
  EXPECT_EQ(opened->data, hex("Content-type: text/plain\r\n\r\nsecret"));

  // A card that refuses (removed, session gone) fails the signing, not just the signer.
  gCardRefuses = true;
  // The certificate and key match here, so the failure comes from the hooks returning their error
  // value.
  EXPECT_EQ(thrownCode([&] { signCms(pki().user.get(), card.get(), "abc", false, false); }), "EM0015");
  EXPECT_EQ(gThrownLines, ErrorLines{"簽章失敗"});
  // The same refusal shows differently when opening a message: decryptSmime returns an empty
  // optional and does not throw.
  EXPECT_FALSE(decryptSmime(encryptSmime(pki().user.get(), "x"), card.get(), pki().user.get()));
  // A card key of another certificate is refused before the card is asked.
  EvpPkeyPtr otherCard = cardLikeKey(pki().otherKey.get());
  // The card is made willing again, so that the EM0015 below does not come from a refusal. A count
  // of zero then shows that the mismatch was found from the public numbers alone.
  gCardRefuses = false;
  gCardOperations = 0;
  EXPECT_EQ(thrownCode([&] { signCms(pki().user.get(), otherCard.get(), "abc", false, true); }), "EM0015");
  EXPECT_EQ(gCardOperations.load(), 0);
}

// ---------------------------------------------------------------------------------
// verifyCms

TEST_F(CmsMessages, VerifiesWhatTheCliSigns) {
  writeFile(pki().path("data"), "line 1\nline 2");
  const std::string signer = " -signer " + quoted(pki().path("user.pem")) + " -inkey " + quoted(pki().path("user.key"));
  // An empty code means the message must verify. The row without -noattr shows that verifyCms
  // accepts signed attributes and SHA-256, although signCms writes neither.
  struct Case {
    const char* name;
    const char* options;
    bool pem;  // give the PEM body, else the tool's S/MIME text as it is
    bool detached;
    bool smime;
    const char* code;
  } cases[] = {
      {"attached PEM", "-noattr -md sha1 -nodetach -outform PEM", true, false, false, ""},
      {"detached PEM", "-noattr -md sha1 -outform PEM", true, true, false, ""},
      {"opaque S/MIME", "-noattr -md sha1 -nodetach -outform SMIME", false, false, true, ""},
      {"signed attributes, SHA-256", "-nodetach -outform PEM", true, false, false, ""},
      // A multipart/signed text is verified without its content part.
      {"multipart/signed S/MIME", "-noattr -md sha1 -outform SMIME", false, false, true, "EM0005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = pki().path("cli-signed");
    CliRun signedByCli =
        runCli(std::string("openssl cms -sign ") + c.options + signer + " -in " + quoted(pki().path("data")) +
            " -out " + quoted(out));
    ASSERT_EQ(signedByCli.status, 0) << signedByCli.output;
    const std::string written = testpki::readFile(out);
    // verifyCms takes the bare base64 body and rejects marker lines, so PEM output is stripped
    // first.
    const std::string text = c.pem ? pemBodyOf(written) : written;
    MessageRecord record;
    // Detached content is taken unchanged: the tool signed its CR LF form.
    EXPECT_EQ(thrownCode([&] { record = verifyCms(text, "line 1\r\nline 2", c.detached, c.smime); }), c.code);
    if (*c.code) {
      EXPECT_EQ(gThrownLines, ErrorLines{"驗章失敗"});
      continue;
    }
    EXPECT_EQ(record.data, "line 1\r\nline 2");
    ASSERT_TRUE(record.signerCertificate);
    EXPECT_EQ(X509_cmp(record.signerCertificate.get(), pki().user.get()), 0);
  }
}

TEST_F(CmsMessages, DetachedContentIsReadUpToNulAndTakenUnchanged) {
  // The signature covers the CR LF form of the signed text; the given content is not
  // converted, so LF data does not verify, and the record holds the data as given.
  const std::string text = signCms(pki().user.get(), pki().userKey.get(), "a\nb", true, false);
  // The signed form is "a\r\nb". The third row has an explicit length of 9 so that the string
  // keeps its NUL; verification stops there, uses the first 4 bytes, and the record holds those 4
  // alone.
  struct Case {
    std::string data;
    const char* code;
    const char* content;
  } cases[] = {
      {"a\r\nb", "", "a\r\nb"},
      {"a\nb", "EM0005", ""},
      {std::string("a\r\nb\0tail", 9), "", "a\r\nb"},
      {"a\nc", "EM0005", ""},
      {"a\nb\n", "EM0005", ""},
      {"", "EM0005", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.data));
    MessageRecord record;
    EXPECT_EQ(thrownCode([&] { record = verifyCms(text, c.data, true, false); }), c.code);
    if (*c.code) {
      EXPECT_EQ(gThrownLines, ErrorLines{"驗章失敗"});
    } else {
      // For detached messages the record repeats the caller's content up to the NUL, since the
      // message carries none.
      EXPECT_EQ(record.data, c.content);
      EXPECT_TRUE(gThrownLines.empty());
    }
  }
  // Without the detached flag the message has no content to verify.
  EXPECT_EQ(thrownCode([&] { verifyCms(text, "a\r\nb", false, false); }), "EM0005");
}

TEST_F(CmsMessages, TextsThatAreNoSignedMessageOfTheFormFailWithEM0010) {
  const std::string body = signCms(pki().user.get(), pki().userKey.get(), "abc", false, false);
  const std::string smimeText = signCms(pki().user.get(), pki().userKey.get(), "abc", false, true);
  // The body ends in LF, so removing one character leaves valid base64 whose last line is
  // unfinished. That alone must be rejected.
  std::string withoutLastLf = body;
  withoutLastLf.pop_back();
  std::string cutAtNul = body;
  cutAtNul[body.size() / 2] = '\0';
  // These texts fail while being parsed, before any signature is looked at, which is what
  // separates EM0010 from EM0005. Two rows swap the forms, since verifyCms goes by the flag it is
  // given.
  struct Case {
    const char* name;
    std::string text;
    bool smime;
  } cases[] = {
      {"last base64 line without LF", withoutLastLf, false},
      {"NUL inside the body", cutAtNul, false},
      {"S/MIME text given as PEM body", smimeText, false},
      {"PEM body given as S/MIME", body, true},
      {"PEM body with marker lines", "-----BEGIN CMS-----\n" + body + "-----END CMS-----\n", false},
      {"not base64", "hello\n", false},
      {"empty PEM body", "", false},
      {"empty S/MIME", "", true},
      {"S/MIME header only", "MIME-Version: 1.0\nContent-Type: application/pkcs7-mime\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownCode([&] { verifyCms(c.text, "", false, c.smime); }), "EM0010");
    EXPECT_EQ(gThrownLines, ErrorLines{"簽章格式解析錯誤"});
  }
  // The body as signCms wrote it reads back unchanged.
  EXPECT_EQ(verifyCms(body, "", false, false).data, "abc");
}

TEST_F(CmsMessages, MessagesThatDoNotVerifyFailWithEM0005) {
  // Attached content changed inside the DER.
  const std::string body = signCms(pki().user.get(), pki().userKey.get(), "pay 100 to Bob", false, false);
  std::string der;
  base64Decode(body.data(), body.size(), der);
  // Attached content lies in the DER as plain bytes, so it can be found by text search once the
  // base64 is undone.
  const size_t at = der.find("100");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same length, so the DER length fields stay right and the message still
  // parses. Only the digest no longer matches.
  der.replace(at, 3, "900");
  std::string encoded;
  base64Encode(reinterpret_cast<const unsigned char*>(der.data()), der.size(), encoded);
  std::string oneLine;
  // The encoder's own line breaks are dropped and the text is wrapped again at 64 characters, the
  // layout signCms writes. A layout the parser rejects would give EM0010 and never reach the
  // signature check.
  for (char c : encoded) {
    if (c != '\r' && c != '\n') oneLine.push_back(c);
  }
  std::string altered;
  for (size_t i = 0; i < oneLine.size(); i += 64) altered += oneLine.substr(i, 64) + "\n";

  // Signed data without any signer, which signing used to return for a wrong key.
  CliRun certsOnly = runCli("openssl crl2pkcs7 -nocrl -certfile " + quoted(pki().path("user.pem")));
  ASSERT_EQ(certsOnly.status, 0) << certsOnly.output;
  const std::string noSigner = pemBodyOf(certsOnly.output);

  // S/MIME enveloped data is a CMS message, but not signed data.
  const std::string enveloped = encryptSmime(pki().user.get(), "abc");

  // All three parse as CMS, so they get past the format check and fail as EM0005: one for its
  // digest, one for having no signer, one for its type.
  struct Case {
    const char* name;
    std::string text;
    bool smime;
  } cases[] = {
      {"altered content", altered, false},
      {"no signer", noSigner, false},
      {"enveloped data", enveloped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownCode([&] { verifyCms(c.text, "", false, c.smime); }), "EM0005");
    EXPECT_EQ(gThrownLines, ErrorLines{"驗章失敗"});
  }
}

TEST_F(CmsMessages, DetachedMessageNamingAnUnknownDigestFailsWithoutLeaking) {
  // The digestAlgorithms set names SHA-256 with its last arc changed, an OID no
  // library knows: OpenSSL 3.0 cannot set up the digests, and used to lose the copy of
  // the content it had made for them (a few hundred bytes per request).
  const std::string content = "detached content\r\n";
  const std::string body = signCms(pki().user.get(), pki().userKey.get(), content, true, false);
  std::string der;
  base64Decode(body.data(), body.size(), der);
  // Each pattern is a complete encoded identifier with its tag and length, and the explicit size
  // keeps the search exact.
  const std::string sha256Oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  const std::string sha1Oid("\x06\x05\x2b\x0e\x03\x02\x1a", 7);
  // The set comes first in the DER, before the signer's own digest algorithm.
  size_t at = der.find(sha1Oid);
  size_t length = sha1Oid.size();
  // Picks whichever identifier comes first. find gives npos for a missing one, the largest value,
  // so an absent SHA-256 never counts as earlier than a SHA-1 that was found.
  if (at == std::string::npos || der.find(sha256Oid) < at) {
    at = der.find(sha256Oid);
    length = sha256Oid.size();
  }
  ASSERT_NE(at, std::string::npos);
  // Changing one byte in place leaves all lengths valid. The new value has its high bit clear, as
  // the final byte of an identifier must, so the message still parses and fails only later, at the
  // digests.
  der[at + length - 1] = '\x7f';
  std::string encoded;
  base64Encode(reinterpret_cast<const unsigned char*>(der.data()), der.size(), encoded);
  std::string oneLine;
  for (char c : encoded) {
    if (c != '\r' && c != '\n') oneLine.push_back(c);
  }
  std::string unknownDigest;
  for (size_t i = 0; i < oneLine.size(); i += 64) unknownDigest += oneLine.substr(i, 64) + "\n";

  // The sanitizer build's leak checker, with nothing suppressed under CMS_verify,
  // reports a copy that is lost.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(thrownCode([&] { verifyCms(unknownDigest, content, true, false); }), "EM0005");
  // thrownCode clears the lines on each call, so these are from the last of the three runs.
  EXPECT_EQ(gThrownLines, ErrorLines{"驗章失敗"});
}

TEST_F(CmsMessages, ExpiredSignerCertificateIsLeftToTheCaller) {
  // The certificate is valid from 2020 to the start of 2021. It uses the user's key, so the
  // signature itself is sound and the dates are the only thing to object to.
  X509Ptr expired = pki().issue({{"CN", "Expired"}}, "3001", pki().userKey.get(), EVP_sha256(), "20210101000000Z");
  const std::string text = signCms(expired.get(), pki().userKey.get(), "old", false, true);
  // verifyCms succeeds and hands over the signer certificate. A caller that cares about validity
  // or the chain has to check that certificate itself.
  MessageRecord record = verifyCms(text, "", false, true);
  EXPECT_EQ(record.data, "old");
  ASSERT_TRUE(record.signerCertificate);
  EXPECT_EQ(X509_cmp(record.signerCertificate.get(), expired.get()), 0);
  // The tool, which does check the chain, refuses it.
  std::string content;
  EXPECT_NE(cliVerify(text, kForms[2], "", content).status, 0);
}

// ---------------------------------------------------------------------------------
// encryptSmime and decryptSmime

TEST_F(CmsMessages, EnvelopedMessagesOpenWithTheCliToHeaderAndBytes) {
  const std::string header = "Content-type: text/plain\r\n\r\n";
  // The third text needs its length of 11 because it starts with a NUL. Mixed line ends and bare
  // bytes must come back unchanged: unlike signing, encryption converts nothing.
  const std::string datas[] = {"abc", "a\nb\r\nc\n", std::string("\0\xff\n\r binary", 11), ""};
  for (const std::string& data : datas) {
    SCOPED_TRACE(hex(data));
    const std::string text = encryptSmime(pki().user.get(), data);
    EXPECT_EQ(text.rfind("MIME-Version: 1.0\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Disposition: attachment; filename=\"smime.p7m\"\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("Content-Transfer-Encoding: base64\n\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    const std::string printed = cliPrint(text, true);
    // Fixes the content cipher as part of the message format, so changing it in encryptSmime has
    // to be matched here.
    EXPECT_EQ(count(printed, "algorithm:des-ede3-cbc(1.2.840.113549.3.7)"), 1u) << printed;
    EXPECT_EQ(count(printed, "d.ktri:"), 1u) << "one key-transport recipient";
    EXPECT_EQ(count(printed, "d.issuerAndSerialNumber:"), 1u);

    const std::string in = pki().path("enveloped");
    const std::string out = pki().path("opened");
    writeFile(in, text);
    // As in cliVerify, a stale file must not stand in for the output of a failed decryption.
    std::remove(out.c_str());
    CliRun opened = runCli("openssl cms -decrypt -inform SMIME -in " + quoted(in) + " -recip " +
                     quoted(pki().path("user.pem")) + " -inkey " + quoted(pki().path("user.key")) + " -out " +
                     quoted(out));
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_EQ(testpki::readFile(out), header + data);

    std::optional<MessageRecord> record = decryptSmime(text, pki().userKey.get(), pki().user.get());
    ASSERT_TRUE(record);
    // Decrypted data is returned as hex, where verifyCms returns the raw bytes. For an empty text
    // the record still holds the hex of the header.
    EXPECT_EQ(record->data, hex(header + data));
    EXPECT_FALSE(record->signerCertificate);
  }
}

TEST_F(CmsMessages, OpensMessagesTheCliEncrypts) {
  // The expected content has no header, which shows that decryptSmime neither adds nor removes
  // one. In the text mode row the CR comes from the tool; with -binary the 5 bytes pass through
  // unchanged.
  struct Case {
    const char* name;
    std::string data;
    const char* options;
    std::string content;
  } cases[] = {
      {"binary", std::string("x\0y\nz", 5), "-binary", std::string("x\0y\nz", 5)},
      {"text mode", "a\nb", "", "a\r\nb"},
      {"UTF-8", "資料", "", "資料"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(pki().path("plain"), c.data);
    const std::string out = pki().path("cli-enveloped");
    CliRun encrypted = runCli(std::string("openssl smime -encrypt -des3 ") + c.options + " -in " +
                        quoted(pki().path("plain")) + " -out " + quoted(out) + " " + quoted(pki().path("user.pem")));
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    std::optional<MessageRecord> record =
        decryptSmime(testpki::readFile(out), pki().userKey.get(), pki().user.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->data, hex(c.content));
  }
}

TEST_F(CmsMessages, WhatCannotBeOpenedGivesNothingAndNoErrorLine) {
  const std::string forUser = encryptSmime(pki().user.get(), "secret");
  const std::string forOther = encryptSmime(pki().other.get(), "secret");
  const std::string signedText = signCms(pki().user.get(), pki().userKey.get(), "abc", false, true);
  // Each row must give an empty optional whatever the cause: a text that does not parse, the wrong
  // message type, or a pair that does not fit the recipient.
  struct Case {
    const char* name;
    std::string text;
    EVP_PKEY* key;
    X509* cert;
  } cases[] = {
      {"not S/MIME", "hello", pki().userKey.get(), pki().user.get()},
      {"empty", "", pki().userKey.get(), pki().user.get()},
      {"signed, not enveloped", signedText, pki().userKey.get(), pki().user.get()},
      {"not a recipient", forOther, pki().userKey.get(), pki().user.get()},
      {"key of another certificate", forUser, pki().otherKey.get(), pki().user.get()},
      {"no key", forUser, nullptr, pki().user.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decryptSmime(c.text, c.key, c.cert));
  }
  // OpenSSL keeps errors in a queue per thread. An entry left by a failed attempt could later be
  // reported as the cause of an unrelated failure, so the queue must be empty after all the cases.
  EXPECT_EQ(ERR_peek_error(), 0ul) << "no library error left behind";
  // The right pair still opens it.
  EXPECT_TRUE(decryptSmime(forOther, pki().otherKey.get(), pki().other.get()));
}

TEST_F(CmsMessages, RecipientThatCannotReceiveFailsWithEM0071) {
  // An Ed25519 key can neither transport nor agree a content key.
  EvpPkeyPtr edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(edKey);
  // The CA signs this certificate with its RSA key like the others, so it is well formed and only
  // its public key is unfit for receiving.
  X509Ptr edCert = pki().issue({{"CN", "Ed25519"}}, "4001", edKey.get());
  struct Case {
    const char* name;
    X509* recipient;
  } cases[] = {{"Ed25519 recipient", edCert.get()}, {"no recipient", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encryption reports failure by throwing, unlike decryptSmime. A missing recipient and an
    // unusable one give the same code and line, so callers cannot tell them apart.
    EXPECT_EQ(thrownCode([&] { encryptSmime(c.recipient, "abc"); }), "EM0071");
    EXPECT_EQ(gThrownLines, ErrorLines{"進行資料加密, 過程錯誤"});
  }
}
