// The key cache behind PKCS12File::openPkcs12: what it serves again, and every way a
// file or a password must make it decode the file anew.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "keys/pkcs12/PKCS12Cache.h"
#include "keys/pkcs12/PKCS12File.h"
#include "tests/unit/ErrorCodes.h"
#include "tests/unit/TestPki.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
using testpki::CertSpec;
namespace fs = std::filesystem;

namespace {

class Pkcs12CacheTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    caKey_ = testpki::makeRsaKey().release();
    userKey_ = testpki::makeRsaKey().release();
    otherKey_ = testpki::makeEcKey().release();
    CertSpec caSpec;
    caSpec.subject = {{"CN", "Cache Root"}};
    caSpec.ca = true;
    caSpec.keyUsage = "keyCertSign";
    ca_ = testpki::makeCert(caSpec, caKey_).release();
    CertSpec userSpec;
    userSpec.subject = {{"CN", "Cache User"}};
    userSpec.serialHex = "3001";
    user_ = testpki::makeCert(userSpec, userKey_, ca_, caKey_).release();
    userSpec.subject = {{"CN", "Cache User Renewed"}};
    userSpec.serialHex = "3002";
    renewed_ = testpki::makeCert(userSpec, otherKey_, ca_, caKey_).release();
  }
  static void TearDownTestSuite() {
    for (X509* cert : {ca_, user_, renewed_}) X509_free(cert);
    for (EVP_PKEY* key : {caKey_, userKey_, otherKey_}) EVP_PKEY_free(key);
  }
  void SetUp() override {
    cache().setLifetime(std::chrono::minutes(5));
    cache().clear();
  }
  void TearDown() override {
    cache().setLifetime(PKCS12Cache::kDefaultLifetime);
    cache().clear();
  }

  static PKCS12Cache& cache() { return PKCS12Cache::instance(); }

  // Waits until a file just written is old enough for the cache to keep it.
  static void settle(const std::string& path) {
    struct stat status {};
    for (int i = 0; i < 500; ++i) {
      if (stat(path.c_str(), &status) == 0 && FileVersion::of(status).settled(PKCS12Cache::kSettleTime)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << path << " never settled";
  }
  // True while a file is still too young for the cache. Settling only moves forward in
  // time, so a file still young after an open was young during it: the open must not
  // have kept it. On a loaded machine the write and the open can outlast the settle
  // time; then there is nothing to check.
  static bool stillYoung(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !FileVersion::of(status).settled(PKCS12Cache::kSettleTime);
  }
  std::string file(const std::string& name) { return (dir_.path / name).string(); }

  // The code an open throws; "" when it opened.
  std::string openCode(const std::string& path, const std::string& password) {
    return testcodes::codeOf([&] { PKCS12File::openPkcs12(path, password); });
  }

  // Replaces the file by a rename, as the atomic writer does.
  void replaceByRename(const std::string& path, const std::string& password, EVP_PKEY* key, X509* cert) {
    testpki::writePkcs12(path + ".new", password, key, cert, {ca_});
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }

  static X509* ca_;
  static X509* user_;
  static X509* renewed_;
  static EVP_PKEY* caKey_;
  static EVP_PKEY* userKey_;
  static EVP_PKEY* otherKey_;
  testpki::TempDir dir_;
};
X509* Pkcs12CacheTest::ca_;
X509* Pkcs12CacheTest::user_;
X509* Pkcs12CacheTest::renewed_;
EVP_PKEY* Pkcs12CacheTest::caKey_;
EVP_PKEY* Pkcs12CacheTest::userKey_;
EVP_PKEY* Pkcs12CacheTest::otherKey_;

}  // namespace

TEST_F(Pkcs12CacheTest, RightPasswordIsServedAgainAndRecordsStayApart) {
  testpki::writeLegacyPkcs12(file("Auth.pfx"), "pw1234", userKey_, user_);
  settle(file("Auth.pfx"));
  auto first = PKCS12File::openPkcs12(file("Auth.pfx"), "pw1234");
  ASSERT_EQ(cache().size(), 1u);
  testing::internal::CaptureStdout();
  auto second = PKCS12File::openPkcs12(file("Auth.pfx"), "pw1234");
  const std::string console = testing::internal::GetCapturedStdout();
  // The same decoded key, shared; the trace reads as for any open.
  EXPECT_EQ(second->privateKey.get(), first->privateKey.get());
  EXPECT_FALSE(second->parsed);
  EXPECT_NE(console.find("讀取PKCS12檔案:" + file("Auth.pfx")), std::string::npos) << console;
  EXPECT_NE(console.find("P12檔案alogrithm=29c, sha256WithRSAEncryption"), std::string::npos) << console;
  EXPECT_EQ(second->keyForPin("pw1234"), second->privateKey.get());
  EXPECT_EQ(second->keyForPin("PW1234"), nullptr);
  ASSERT_TRUE(second->publicKey && second->certificate);
  EXPECT_EQ(X509_cmp(second->certificate.get(), user_), 0);

  // A record's own lists change without changing what the next open gets.
  EXPECT_EQ(sk_X509_num(second->caList.get()), 0);
  second->addCaCert(renewed_);
  second->setPassword("changed");
  auto third = PKCS12File::openPkcs12(file("Auth.pfx"), "pw1234");
  EXPECT_EQ(sk_X509_num(third->caList.get()), 0);
  EXPECT_EQ(third->password, "pw1234");
}

TEST_F(Pkcs12CacheTest, WrongPasswordNeverMatchesAndIsNeverStored) {
  testpki::writePkcs12(file("Auth.pfx"), "secret", userKey_, user_, {ca_});
  settle(file("Auth.pfx"));
  // Wrong first: nothing is stored.
  EXPECT_EQ(openCode(file("Auth.pfx"), "Secret"), "EM0006");
  EXPECT_EQ(cache().size(), 0u);
  // Right, then wrong ones: each wrong one is answered from the file, with its line.
  ASSERT_EQ(openCode(file("Auth.pfx"), "secret"), "");
  for (const char* wrong : {"Secret", "secret ", "", "secre"}) {
    const auto failure = testcodes::failureOf([&] { PKCS12File::openPkcs12(file("Auth.pfx"), wrong); });
    ASSERT_TRUE(failure) << wrong;
    EXPECT_EQ(failure->code(), "EM0006") << wrong;
    EXPECT_EQ(failure->lines(), testcodes::Lines{"憑證密碼錯誤:" + file("Auth.pfx")});
  }
  EXPECT_EQ(cache().size(), 1u);
  // Three wrong ones in a row (the empty one is no guess): the file's attempts wait a
  // second now, whoever makes them, the right one too; then it opens.
  EXPECT_EQ(openCode(file("Auth.pfx"), "secret"), "EH0002");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(openCode(file("Auth.pfx"), "secret"), "");
  // A file with a key but opened without one is no success to remember either.
  testpki::writePkcs12(file("certs-only.pfx"), "secret", nullptr, nullptr, {ca_});
  settle(file("certs-only.pfx"));
  EXPECT_EQ(openCode(file("certs-only.pfx"), "secret"), "EM0025");
  EXPECT_EQ(openCode(file("certs-only.pfx"), "secret"), "EM0025");
  EXPECT_EQ(cache().size(), 1u);
}

TEST_F(Pkcs12CacheTest, ChangedFileIsDecodedAgain) {
  // Each case changes Auth.pfx after an open with "old-pw"; the old password must then
  // fail from the new file, and the new contents must be what opens.
  struct Case {
    const char* name;
    std::function<void(Pkcs12CacheTest&, const std::string&)> change;
  } cases[] = {
      {"replaced by a rename (new inode)",
       [](Pkcs12CacheTest& t, const std::string& path) { t.replaceByRename(path, "new-pw", otherKey_, renewed_); }},
      {"rewritten in place, same size, modification time put back",
       [](Pkcs12CacheTest&, const std::string& path) {
         struct stat before {};
         ASSERT_EQ(stat(path.c_str(), &before), 0);
         // The same key and certificate under a password of the same length give a
         // file of the same size; only the change time tells it apart.
         const std::string bytes = [&] {
           testpki::TempDir other;
           const std::string temp = (other.path / "x.pfx").string();
           testpki::writeLegacyPkcs12(temp, "new-pw", userKey_, user_);
           return testpki::readFile(temp);
         }();
         ASSERT_EQ(static_cast<off_t>(bytes.size()), before.st_size);
         FILE* f = std::fopen(path.c_str(), "r+b");
         ASSERT_TRUE(f);
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         struct stat after {};
         ASSERT_EQ(stat(path.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, before.st_ino);
         ASSERT_EQ(after.st_size, before.st_size);
         ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
       }},
      {"written back by PKCS12File::save with a new password",
       [](Pkcs12CacheTest&, const std::string& path) {
         auto record = PKCS12File::openPkcs12(path, "old-pw");
         record->setPassword("new-pw");
         record->save(path, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache().clear();
    const std::string path = file("Auth.pfx");
    testpki::writeLegacyPkcs12(path, "old-pw", userKey_, user_);
    settle(path);
    auto old = PKCS12File::openPkcs12(path, "old-pw");
    ASSERT_EQ(cache().size(), 1u);
    c.change(*this, path);
    EXPECT_EQ(openCode(path, "old-pw"), "EM0006");
    auto reopened = PKCS12File::openPkcs12(path, "new-pw");
    EXPECT_NE(reopened->privateKey.get(), old->privateKey.get());
    EXPECT_TRUE(reopened->parsed);  // read from disk
    // The old contents are gone from the cache; the new file is kept once settled.
    if (stillYoung(path)) EXPECT_EQ(cache().size(), 0u);
    settle(path);
    auto again = PKCS12File::openPkcs12(path, "new-pw");
    EXPECT_EQ(cache().size(), 1u);
  }
}

TEST_F(Pkcs12CacheTest, RemovedOrUnreadableFileIsNotServed) {
  const std::string path = file("Auth.pfx");
  testpki::writePkcs12(path, "pw", userKey_, user_);
  settle(path);
  ASSERT_EQ(openCode(path, "pw"), "");
  ASSERT_EQ(cache().size(), 1u);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  EXPECT_EQ(openCode(path, "pw"), "EM0068");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(openCode(path, "pw"), "not a code");
  EXPECT_EQ(cache().size(), 0u);
}

TEST_F(Pkcs12CacheTest, PartnerStoreIsCachedWithoutAPassword) {
  testpki::writePkcs12(file("TP.pfx"), "", nullptr, nullptr, {ca_, user_});
  settle(file("TP.pfx"));
  auto first = PKCS12File::openPkcs12(file("TP.pfx"), "");
  first->addCaCert(renewed_);
  first->save(file("TP.pfx"), "");
  EXPECT_EQ(cache().size(), 0u);  // the save let go of the old contents
  settle(file("TP.pfx"));
  auto second = PKCS12File::openPkcs12(file("TP.pfx"), "");
  auto third = PKCS12File::openPkcs12(file("TP.pfx"), "");
  ASSERT_EQ(sk_X509_num(third->caList.get()), 3);
  EXPECT_EQ(sk_X509_value(third->caList.get(), 2), sk_X509_value(second->caList.get(), 2));
  EXPECT_TRUE(third->removeCaCert(renewed_));
  EXPECT_EQ(sk_X509_num(PKCS12File::openPkcs12(file("TP.pfx"), "")->caList.get()), 3);
}

TEST_F(Pkcs12CacheTest, LifetimeBoundsAndSwitchOff) {
  testpki::writePkcs12(file("Auth.pfx"), "pw", userKey_, user_);
  // A file just written is not kept until its times have settled.
  PKCS12File::openPkcs12(file("Auth.pfx"), "pw");
  if (stillYoung(file("Auth.pfx"))) EXPECT_EQ(cache().size(), 0u);
  settle(file("Auth.pfx"));
  cache().clear();
  // Off: every open decodes.
  cache().setLifetime(std::chrono::milliseconds(0));
  auto a = PKCS12File::openPkcs12(file("Auth.pfx"), "pw");
  auto b = PKCS12File::openPkcs12(file("Auth.pfx"), "pw");
  EXPECT_NE(a->privateKey.get(), b->privateKey.get());
  EXPECT_EQ(cache().size(), 0u);

  // Expiry frees entries by itself, without another open.
  cache().setLifetime(std::chrono::milliseconds(50));
  PKCS12File::openPkcs12(file("Auth.pfx"), "pw");
  EXPECT_EQ(cache().size(), 1u);
  for (int i = 0; i < 1000 && cache().size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache().size(), 0u);

  // Bounded: many files never hold more than the maximum.
  cache().setLifetime(std::chrono::minutes(5));
  for (size_t i = 0; i < PKCS12Cache::kMaxEntries + 5; ++i) {
    testpki::writePkcs12(file("user" + std::to_string(i) + ".pfx"), "", nullptr, nullptr, {ca_});
  }
  settle(file("user" + std::to_string(PKCS12Cache::kMaxEntries + 4) + ".pfx"));
  for (size_t i = 0; i < PKCS12Cache::kMaxEntries + 5; ++i) {
    PKCS12File::openPkcs12(file("user" + std::to_string(i) + ".pfx"), "");
  }
  EXPECT_EQ(cache().size(), PKCS12Cache::kMaxEntries);
  // Shortening the lifetime cuts the entries already there.
  cache().setLifetime(std::chrono::milliseconds(1));
  for (int i = 0; i < 1000 && cache().size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache().size(), 0u);
}

TEST(Pkcs12CacheAlone, EntriesAreKeyedByPathVersionAndPassword) {
  PKCS12Cache cache;
  struct stat status {};
  status.st_dev = 1;
  status.st_ino = 2;
  status.st_size = 3;
  const FileVersion version = FileVersion::of(status);
  auto contents = std::make_shared<DecodedPkcs12>();
  cache.store("/a.pfx", version, "pw", contents);
  EXPECT_EQ(cache.find("/a.pfx", version, "pw"), contents);
  EXPECT_EQ(cache.find("/a.pfx", version, "pw2"), nullptr);
  EXPECT_EQ(cache.find("/b.pfx", version, "pw"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  FileVersion newer = version;
  newer.changed.tv_nsec = 1;
  // Another version of the file is no match, and the stale entry goes.
  EXPECT_EQ(cache.find("/a.pfx", newer, "pw"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  cache.store("/a.pfx", version, "pw", contents);
  cache.forget("/a.pfx");
  EXPECT_EQ(cache.find("/a.pfx", version, "pw"), nullptr);
}
