/*
 * Takes PKCS12 files through opening, changing and saving, and checks both the record in memory
 * and the bytes on disk, often with the openssl tool as a second reader. The fixture makes one CA,
 * a user certificate and a partner certificate for the whole suite, while each test has its own
 * folder. Changes such as addCaCert or setPassword touch only the record until save writes them
 * out, so most tests save and then open again. The AtomicFile tests at the end check the file
 * writers by themselves: replacing, creating, and writing through links.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "pki/CertificateInfo.h"
#include "platform/AtomicFile.h"
#include "keys/pkcs12/PKCS12File.h"
#include "tests/unit/ErrorCodes.h"
#include "tests/unit/TestPki.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
using testpki::CertSpec;
namespace fs = std::filesystem;

namespace {

// Gives 0 only if the command ran and exited with 0; its output is thrown away.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Standard error is merged in because openssl prints the -info lines there. The exit status is
// dropped, so callers judge by the text alone.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// user_ and partner_ are issued over the same userKey_. That lets a test pair the partner
// certificate, which has no CN, with a matching private key.
class Pkcs12FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    caKey_ = testpki::makeRsaKey().release();
    userKey_ = testpki::makeRsaKey().release();
    CertSpec caSpec;
    caSpec.subject = {{"CN", "Harbour Root"}};
    caSpec.ca = true;
    caSpec.keyUsage = "keyCertSign, cRLSign";
    ca_ = testpki::makeCert(caSpec, caKey_).release();
    CertSpec userSpec;
    userSpec.subject = {{"C", "TW"}, {"CN", "Chen"}};
    userSpec.serialHex = "1001";
    user_ = testpki::makeCert(userSpec, userKey_, ca_, caKey_).release();
    CertSpec partnerSpec;
    partnerSpec.subject = {{"O", "Partner Without CN"}};
    partnerSpec.serialHex = "2002";
    partner_ = testpki::makeCert(partnerSpec, userKey_, ca_, caKey_).release();
  }
  static void TearDownTestSuite() {
    X509_free(ca_);
    X509_free(user_);
    X509_free(partner_);
    EVP_PKEY_free(caKey_);
    EVP_PKEY_free(userKey_);
  }

  std::string file(const std::string& name) { return (dir_.path / name).string(); }

  // Drops the record and keeps only the code of the failure, for tests that care just whether and
  // why an open fails.
  std::string openCode(const std::string& path, const std::string& password) {
    return testcodes::codeOf([&] { PKCS12File::openPkcs12(path, password); });
  }

  static X509* ca_;
  static X509* user_;
  static X509* partner_;
  static EVP_PKEY* caKey_;
  static EVP_PKEY* userKey_;
  testpki::TempDir dir_;
};
X509* Pkcs12FileTest::ca_;
X509* Pkcs12FileTest::user_;
X509* Pkcs12FileTest::partner_;
EVP_PKEY* Pkcs12FileTest::caKey_;
EVP_PKEY* Pkcs12FileTest::userKey_;

}  // namespace

TEST_F(Pkcs12FileTest, OpensLegacyUserFile) {
  testpki::writeLegacyPkcs12(file("legacy.pfx"), "pw1234", userKey_, user_);
  // Capturing starts after the file is written, so the text holds only what the open prints.
  testing::internal::CaptureStdout();
  auto record = PKCS12File::openPkcs12(file("legacy.pfx"), "pw1234");
  std::string console = testing::internal::GetCapturedStdout();
  // The algorithm line (identifier in hexadecimal) is followed by an empty line.
  EXPECT_NE(console.find("\nP12檔案alogrithm=29c, sha256WithRSAEncryption\n\n"), std::string::npos)
      << console;
  ASSERT_TRUE(record->privateKey && record->certificate && record->publicKey);
  // The two comparisons have opposite senses: X509_cmp gives 0 for equal certificates, EVP_PKEY_eq
  // gives 1 for equal keys.
  EXPECT_EQ(X509_cmp(record->certificate.get(), user_), 0);
  EXPECT_EQ(EVP_PKEY_eq(record->privateKey.get(), userKey_), 1);
  // This NID is 668, which is the 29c of the console line: 2*256 + 9*16 + 12.
  EXPECT_EQ(record->signatureAlgorithmId, NID_sha256WithRSAEncryption);
  EXPECT_EQ(record->path, file("legacy.pfx"));
  // The PIN must equal the password exactly.
  EXPECT_EQ(record->keyForPin("pw1234"), record->privateKey.get());
  // Another case, a prefix, a longer text and the empty text are all refused with null. The right
  // PIN above yields the record's own key pointer, not a copy.
  for (const char* pin : {"PW1234", "pw123", "pw12345", ""}) EXPECT_EQ(record->keyForPin(pin), nullptr);
}

TEST_F(Pkcs12FileTest, OpenFailuresAndCodes) {
  testpki::writePkcs12(file("user.pfx"), "secret", userKey_, user_, {ca_});
  testpki::writePkcs12(file("certs-only.pfx"), "secret", nullptr, nullptr, {ca_, partner_});
  testpki::writePkcs12(file("key-only.pfx"), "secret", userKey_, nullptr);
  {
    FILE* f = std::fopen(file("garbage.pfx").c_str(), "wb");
    std::fputs("this is not DER", f);
    std::fclose(f);
  }
  testpki::writePkcs12(file("unreadable.pfx"), "secret", userKey_, user_);
  // Mode 0200 leaves the owner no read permission, so the file exists but cannot be read. That has
  // a code of its own, unlike a file that is missing.
  chmod(file("unreadable.pfx").c_str(), 0200);
  fs::create_directory(file("folder.pfx"));

  // The PIN throttle hears only of a password the file itself refused or accepted.
  struct Case {
    const char* name;
    const char* password;
    const char* code;
    const char* line;  // error line prefix, the path follows
    // The outcome is about the password, not the open. The last two files accept "secret" and
    // still fail, for want of a key or a certificate, and an empty password that fails counts as
    // no try.
    PinOutcome pin;
  } cases[] = {
      {"missing.pfx", "secret", "", "憑證不存在:", PinOutcome::NotTried},  // no code of its own
      {"unreadable.pfx", "secret", "EM0068", "憑證無法讀取, 無讀取權限:", PinOutcome::NotTried},
      {"garbage.pfx", "secret", "EM0043", "憑證金鑰毀損:", PinOutcome::NotTried},
      {"folder.pfx", "secret", "EM0043", "憑證金鑰毀損:", PinOutcome::NotTried},
      {"user.pfx", "Secret", "EM0006", "憑證密碼錯誤:", PinOutcome::Refused},
      {"user.pfx", "", "EM0006", "憑證密碼錯誤:", PinOutcome::NotTried},
      {"certs-only.pfx", "secret", "EM0025", "憑證內無金鑰:", PinOutcome::Accepted},
      {"key-only.pfx", "secret", "EM0070", "憑證讀取失敗，憑證尚未發回:", PinOutcome::Accepted},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that an outcome cannot carry over from the case before.
    PinTries tries;
    const auto failure =
        testcodes::failureOf([&] { PKCS12File::openPkcs12(file(c.name), c.password, &tries); });
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->code(), c.code) << c.name;
    EXPECT_EQ(tries.outcome(), c.pin) << c.name << " " << c.password;
    // Comparing with a one-element list also proves that nothing else was reported.
    EXPECT_EQ(failure->lines(), testcodes::Lines{std::string(c.line) + file(c.name)}) << c.name;
  }
  // The password never reaches a line.
  const auto wrong = testcodes::failureOf([&] { PKCS12File::openPkcs12(file("user.pfx"), "WrongPassword77"); });
  ASSERT_TRUE(wrong);
  for (const auto& line : wrong->lines()) EXPECT_EQ(line.find("WrongPassword77"), std::string::npos);
}

// Follows a store with no key through adding, saving, reopening and removing. Each result is read
// back from a newly opened record.
TEST_F(Pkcs12FileTest, PartnerStoreRoundTrip) {
  testpki::writePkcs12(file("TP.pfx"), "", nullptr, nullptr, {ca_});
  auto store = PKCS12File::openPkcs12(file("TP.pfx"), "");
  EXPECT_FALSE(store->privateKey);
  EXPECT_FALSE(store->certificate);
  // Without a certificate of its own the record has no signature algorithm, which is shown as -1.
  EXPECT_EQ(store->signatureAlgorithmId, -1);
  ASSERT_EQ(sk_X509_num(store->caList.get()), 1);

  EXPECT_TRUE(store->addCaCert(partner_));
  EXPECT_TRUE(store->save(file("TP.pfx"), ""));
  // Removing a certificate that is not there changes nothing.
  EXPECT_FALSE(store->removeCaCert(user_));
  EXPECT_EQ(sk_X509_num(store->caList.get()), 2);
  // Lets go of the first record, so the checks below rest on what the new open returns.
  store.reset();

  auto reopened = PKCS12File::openPkcs12(file("TP.pfx"), "");
  ASSERT_EQ(sk_X509_num(reopened->caList.get()), 2);
  // Index 1 shows that an added certificate goes to the end and that saving keeps the order.
  EXPECT_EQ(X509_cmp(sk_X509_value(reopened->caList.get(), 1), partner_), 0);
  // "pass:" with nothing after it is the empty password. The tool exits with 0 only if it can
  // parse the file and verify its MAC.
  EXPECT_EQ(run("openssl pkcs12 -in " + file("TP.pfx") + " -passin pass: -nokeys -noout"), 0);

  EXPECT_TRUE(reopened->removeCaCert(partner_));
  EXPECT_TRUE(reopened->save(file("TP.pfx"), ""));
  auto afterRemove = PKCS12File::openPkcs12(file("TP.pfx"), "");
  ASSERT_EQ(sk_X509_num(afterRemove->caList.get()), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(afterRemove->caList.get(), 0), ca_), 0);
}

// A store that was opened and then emptied can still be saved, whereas a record that never held
// anything is refused with EM0031 in a later test. Removing the last partner must not leave a file
// that no longer opens.
TEST_F(Pkcs12FileTest, StoreWithoutCertificatesStaysAStore) {
  testpki::writePkcs12(file("TP.pfx"), "", nullptr, nullptr, {partner_});
  auto store = PKCS12File::openPkcs12(file("TP.pfx"), "");
  ASSERT_TRUE(store->removeCaCert(partner_));
  EXPECT_TRUE(store->save(file("TP.pfx"), ""));
  // The openssl tool reads it as a valid file (its MAC checks) with no certificate.
  EXPECT_EQ(run("openssl pkcs12 -in " + file("TP.pfx") + " -passin pass: -nokeys -noout"), 0);
  EXPECT_EQ(capture("openssl pkcs12 -in " + file("TP.pfx") + " -passin pass: -nokeys")
                .find("BEGIN CERTIFICATE"),
            std::string::npos);

  auto empty = PKCS12File::openPkcs12(file("TP.pfx"), "");
  EXPECT_EQ(sk_X509_num(empty->caList.get()), 0);
  // The emptied store must also take certificates again, as it does when the next partner is
  // added.
  EXPECT_TRUE(empty->addCaCert(ca_));
  EXPECT_TRUE(empty->save(file("TP.pfx"), ""));
  auto refilled = PKCS12File::openPkcs12(file("TP.pfx"), "");
  ASSERT_EQ(sk_X509_num(refilled->caList.get()), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(refilled->caList.get(), 0), ca_), 0);
}

TEST_F(Pkcs12FileTest, CaCertificatesOutliveTheRecord) {
  testpki::writePkcs12(file("TP.pfx"), "", nullptr, nullptr, {ca_, partner_});
  X509Ptr kept;
  {
    auto store = PKCS12File::openPkcs12(file("TP.pfx"), "");
    // shareCert takes a reference of its own. The record and its list go at the end of this block,
    // and a bare pointer from sk_X509_value would dangle after it.
    kept = shareCert(sk_X509_value(store->caList.get(), 1));
  }
  EXPECT_EQ(serialNumberHex(kept.get()), "2002");
}

TEST_F(Pkcs12FileTest, SaveWritesAFileBothSidesOpen) {
  testpki::writeLegacyPkcs12(file("Auth_u.pfx"), "old-pw", userKey_, user_);
  auto record = PKCS12File::openPkcs12(file("Auth_u.pfx"), "old-pw");
  record->setPassword("new-pw");
  // Saving to another name leaves Auth_u.pfx alone. The empty second argument lets the friendly
  // name come from the certificate's CN, here "Chen".
  EXPECT_TRUE(record->save(file("copy.pfx"), ""));
  struct stat status {};
  ASSERT_EQ(stat(file("copy.pfx").c_str(), &status), 0);
  // The mask strips the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(openCode(file("copy.pfx"), "old-pw"), "EM0006");
  auto reopened = PKCS12File::openPkcs12(file("copy.pfx"), "new-pw");
  EXPECT_EQ(EVP_PKEY_eq(reopened->privateKey.get(), userKey_), 1);
  // The saved file keeps the old algorithms of the one it was read from, and OpenSSL 3 offers
  // those only with -legacy. -nodes prints the key unencrypted, so the PEM header checked below
  // can appear.
  std::string info = capture("openssl pkcs12 -legacy -in " + file("copy.pfx") +
                             " -passin pass:new-pw -nodes -info");
  EXPECT_NE(info.find("friendlyName: Chen"), std::string::npos) << info;
  EXPECT_NE(info.find("PRIVATE KEY-----"), std::string::npos);  // the key came out

  // A rewritten file holds a key: it is its owner's alone, whatever it was before.
  chmod(file("copy.pfx").c_str(), 0644);
  // A name that is given takes precedence over the CN.
  EXPECT_TRUE(reopened->save(file("copy.pfx"), "given name"));
  ASSERT_EQ(stat(file("copy.pfx").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(capture("openssl pkcs12 -legacy -in " + file("copy.pfx") + " -passin pass:new-pw -nodes -info")
                .find("friendlyName: given name"),
            std::string::npos);
}

// The protection lines of `openssl pkcs12 -info`: MAC, encrypted data and key bags,
// each with its algorithm and iteration count.
std::string protectionOf(const std::string& path, const std::string& password) {
  std::string lines;
  std::istringstream info(capture("openssl pkcs12 -legacy -info -noout -in '" + path + "' -passin pass:" + password));
  for (std::string line; std::getline(info, line);) {
    // Lines are matched by their beginning and kept in file order. Everything else is dropped, so
    // two files compare equal when algorithms and iteration counts agree, whatever their passwords
    // and certificates.
    if (line.rfind("MAC:", 0) == 0 || line.rfind("PKCS7 Encrypted data:", 0) == 0 ||
        line.rfind("Shrouded Keybag:", 0) == 0) {
      lines += line + "\n";
    }
  }
  return lines;
}

TEST_F(Pkcs12FileTest, RewrittenFileKeepsItsProtection) {
  // Older importers read only the legacy form; a modern file stays modern.
  struct Case {
    const char* name;
    bool legacy;
    const char* mark;
  } cases[] = {
      {"legacy.pfx", true, "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"},
      {"modern.pfx", false, "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.legacy) testpki::writeLegacyPkcs12(file(c.name), "pw1", userKey_, user_);
    else testpki::writePkcs12(file(c.name), "pw1", userKey_, user_, {ca_});
    const std::string before = protectionOf(file(c.name), "pw1");
    // Makes sure the file starts out in the form its case is about. Without this, two empty or two
    // wrong texts would also compare equal below.
    ASSERT_NE(before.find(c.mark), std::string::npos) << before;
    auto record = PKCS12File::openPkcs12(file(c.name), "pw1");
    record->setPassword("pw2");
    // The password and the certificates both change, so the file is truly encoded anew, and only
    // its protection may stay as it was.
    record->addCaCert(partner_);
    ASSERT_TRUE(record->save(file(c.name), ""));
    EXPECT_EQ(protectionOf(file(c.name), "pw2"), before);
  }
  // A file written from nothing read gets the legacy form.
  PKCS12File fresh;
  // reset makes the record an owner of the suite's key, and the up_ref on the next line pays for
  // that. Without the extra reference the record's destructor would free a key that later tests
  // still use.
  fresh.privateKey.reset(userKey_);
  EVP_PKEY_up_ref(userKey_);
  fresh.certificate = shareCert(user_);
  fresh.password = "pw3";
  ASSERT_TRUE(fresh.save(file("fresh.pfx"), ""));
  const std::string info = protectionOf(file("fresh.pfx"), "pw3");
  EXPECT_NE(info.find("MAC: sha1"), std::string::npos) << info;
  // The legacy form protects its two parts differently: 40-bit RC2 for the certificates and triple
  // DES for the key, each with 2048 iterations.
  EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << info;
  EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos)
      << info;
}

TEST_F(Pkcs12FileTest, SaveGivesTheNameANewFileAndLeavesTheOldOneWhole) {
  // A second name of the old file (a backup made as a hard link) still holds the
  // old bytes after the save: the new bytes went to a new file that took the name.
  testpki::writePkcs12(file("TP.pfx"), "", nullptr, nullptr, {ca_});
  const std::string before = testpki::readFile(file("TP.pfx"));
  ASSERT_EQ(link(file("TP.pfx").c_str(), file("TP.pfx.bak").c_str()), 0);
  auto store = PKCS12File::openPkcs12(file("TP.pfx"), "");
  store->addCaCert(partner_);
  EXPECT_TRUE(store->save(file("TP.pfx"), ""));
  EXPECT_EQ(testpki::readFile(file("TP.pfx.bak")), before);
  // Two certificates under the old name prove that the save took place, so the unchanged backup is
  // not just the result of nothing being written.
  EXPECT_EQ(sk_X509_num(PKCS12File::openPkcs12(file("TP.pfx"), "")->caList.get()), 2);
}

// partner_ has only an O in its subject, so there is no CN to name the entry after. The file was
// written in the modern form and keeps it, which is why openssl needs no -legacy here.
TEST_F(Pkcs12FileTest, FriendlyNameFallsBackToQuellmar) {
  testpki::writePkcs12(file("nocn.pfx"), "pw", userKey_, partner_);
  auto record = PKCS12File::openPkcs12(file("nocn.pfx"), "pw");
  EXPECT_TRUE(record->save(file("nocn.pfx"), ""));
  EXPECT_NE(capture("openssl pkcs12 -in " + file("nocn.pfx") + " -passin pass:pw -nodes -info")
                .find("friendlyName: Quellmar"),
            std::string::npos);
}

TEST_F(Pkcs12FileTest, FailedSaveLeavesOldFileAndNoTemporary) {
  testpki::writePkcs12(file("TP.pfx"), "", nullptr, nullptr, {ca_});
  const std::string before = testpki::readFile(file("TP.pfx"));
  auto store = PKCS12File::openPkcs12(file("TP.pfx"), "");
  // Makes the record differ from the file, so a save that reached TP.pfx by mistake would show in
  // the comparison with the old bytes.
  store->addCaCert(partner_);

  // The line ends with the system's reason, which tells these apart from a full disk.
  struct Case {
    std::string target;
    const char* code;
    const char* reason;
  } cases[] = {
      {file("no-such-folder/TP.pfx"), "EM0096", "No such file or directory"},
      {file("occupied"), "EM0096", "Is a directory"},  // a non-empty folder cannot be replaced
  };
  fs::create_directory(file("occupied"));
  testpki::writePkcs12(file("occupied/inner.pfx"), "", nullptr, nullptr, {ca_});
  for (const Case& c : cases) {
    const auto failure = testcodes::failureOf([&] { store->save(c.target, ""); });
    ASSERT_TRUE(failure) << "save succeeded: " << c.target;
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->lines(), testcodes::Lines{"檔案無寫入權限:" + c.target + ": " + c.reason});
  }
  // A record with nothing to write cannot be created.
  PKCS12File empty;
  // The record has neither key nor certificates and was not read from a file. Its target is the
  // existing store, so the check below also shows that the refusal came before anything was
  // replaced.
  try {
    empty.save(file("TP.pfx"), "");
    ADD_FAILURE() << "empty record saved";
  } catch (const ErrorCode& error) {
    EXPECT_EQ(error.code(), "EM0031");
  }
  EXPECT_EQ(testpki::readFile(file("TP.pfx")), before);
  // "occupied" lies directly in this folder, so a temporary left beside it by the failed save
  // would be found here.
  for (const auto& entry : fs::directory_iterator(dir_.path)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The two writers differ when the name is taken: createFileAtomically returns false and leaves the
// contents, writeFileAtomically replaces them.
TEST(AtomicFile, CreateNeverReplaces) {
  testpki::TempDir dir;
  std::string path = (dir.path / "store").string();
  EXPECT_TRUE(createFileAtomically(path, "first"));
  EXPECT_FALSE(createFileAtomically(path, "second"));
  EXPECT_EQ(testpki::readFile(path), "first");
  EXPECT_TRUE(writeFileAtomically(path, "third"));
  EXPECT_EQ(testpki::readFile(path), "third");
  size_t files = 0;
  for (auto it = fs::directory_iterator(dir.path); it != fs::directory_iterator(); ++it) ++files;
  // Only the store itself may remain, so neither the refused create nor the replacement left a
  // temporary behind.
  EXPECT_EQ(files, 1u);
}

TEST(AtomicFile, ReplacingKeepsTheOldFileForItsOtherNames) {
  testpki::TempDir dir;
  const std::string path = (dir.path / "store").string();
  const std::string other = (dir.path / "store.link").string();
  // The old text is longer than the new one, so bytes left over from writing in place would show
  // up as a tail.
  ASSERT_TRUE(writeFileAtomically(path, "old bytes, longer than the new"));
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  struct stat old {};
  ASSERT_EQ(stat(path.c_str(), &old), 0);
  EXPECT_TRUE(writeFileAtomically(path, "new"));
  EXPECT_EQ(testpki::readFile(path), "new");
  EXPECT_EQ(testpki::readFile(other), "old bytes, longer than the new");
  struct stat now {};
  ASSERT_EQ(stat(path.c_str(), &now), 0);
  // The second name keeps the old inode in use, so its number cannot be given out again and a
  // different number is certain proof of a new file.
  EXPECT_NE(now.st_ino, old.st_ino);
}

TEST(AtomicFile, WritesThroughALinkReachTheLinkedFile) {
  // A store kept in another folder (shared, or on another disk) and linked in: the
  // link stays, the linked file takes the change and keeps its mode and owner.
  testpki::TempDir dir;
  fs::create_directories(dir.path / "shared");
  fs::create_directories(dir.path / "mine");
  const fs::path target = dir.path / "shared" / "store";
  const fs::path link = dir.path / "mine" / "store";
  // The relative target is resolved from the link's own folder, "mine", and not from the working
  // folder of the process.
  fs::create_symlink("../shared/store", link);
  // Only root may give a file to another owner, so the owner and group checks are made just in
  // that case.
  const bool root = geteuid() == 0;
  struct Writer {
    const char* name;
    bool (*write)(const std::string&, const std::string&);
  } writers[] = {
      {"plain", [](const std::string& p, const std::string& b) { return writeFileAtomically(p, b); }},
      {"private", writePrivateFileAtomically},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // Each round starts again from "old", and the new text carries the writer's name, so the
    // result of the first writer cannot pass for that of the second.
    ASSERT_TRUE(writeFileAtomically(target.string(), "old"));
    // 0640 is neither of the modes seen above for a saved key file, 0600 after a save and 0644
    // before it. Finding it again shows that even the private writer keeps the linked file's mode.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    if (root) ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
    EXPECT_TRUE(writer.write(link.string(), std::string("new ") + writer.name));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testpki::readFile(target), std::string("new ") + writer.name);
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // The wider mask takes in the setuid, setgid and sticky bits, so none of them may have been
    // added.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(status.st_uid, 4321u);
      EXPECT_EQ(status.st_gid, 4322u);
    }
    // Both folders are searched, since a temporary could be left beside the link as well as beside
    // its target.
    for (const char* folder : {"shared", "mine"}) {
      for (const auto& entry : fs::directory_iterator(dir.path / folder)) {
        EXPECT_FALSE(isTemporaryFileName(entry.path().filename().string())) << entry.path();
      }
    }
  }
  // A link that leads nowhere is not replaced by a file of its own.
  const fs::path dangling = dir.path / "mine" / "gone";
  // The folder "none" does not exist, so the write cannot succeed through the link and must return
  // false. is_symlink looks at the link itself and holds even though the target is missing.
  fs::create_symlink("../shared/none/store", dangling);
  EXPECT_FALSE(writePrivateFileAtomically(dangling.string(), "x"));
  EXPECT_TRUE(fs::is_symlink(dangling));
}
