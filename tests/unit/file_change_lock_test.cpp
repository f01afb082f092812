#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/RouteTable.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/PKCS12File.h"
#include "pki/CertificateInfo.h"
#include "platform/AtomicFile.h"
#include "platform/FileChangeLock.h"
#include "services/MaintenanceServices.h"
#include "tests/unit/TestPki.h"

using namespace harbseal;
namespace fs = std::filesystem;

namespace {

// Waits (without a deadline: the test program's own limit ends a hang) until `path`
// has `users` holders and waiters, or until `done` threads have finished anyway.
void waitForUsers(const std::string& path, size_t users, const std::atomic<int>& done, int threads) {
  while (FileChangeLock::users(path) < users && done.load() < threads) std::this_thread::yield();
}

}  // namespace

TEST(FileChangeLock, OneLockPerFileWhateverTheSpelling) {
  testpki::TempDir dir;
  fs::create_directories(dir.path / "q");
  fs::create_directory_symlink(dir.path / "q", dir.path / "link");
  const std::string plain = (dir.path / "q" / "TP.pfx").string();
  for (const std::string& other : {dir.str() + "/q//TP.pfx", dir.str() + "/q/./TP.pfx",
                                   dir.str() + "/q/../q/TP.pfx", dir.str() + "/link/TP.pfx"}) {
    EXPECT_EQ(FileChangeLock::keyOf(other), FileChangeLock::keyOf(plain)) << other;
  }
  EXPECT_NE(FileChangeLock::keyOf(dir.str() + "/q/Auth_a.pfx"), FileChangeLock::keyOf(plain));

  // Locks of different files are independent; a lock's entry goes with its last user.
  {
    FileChangeLock store(plain);
    FileChangeLock user(dir.str() + "/q/Auth_a.pfx");
    EXPECT_EQ(FileChangeLock::users(dir.str() + "/link/TP.pfx"), 1u);
  }
  EXPECT_EQ(FileChangeLock::users(plain), 0u);

  // A file named twice is locked once, so a request cannot wait for itself.
  auto locks = lockFilesForChange({plain, dir.str() + "/q//TP.pfx", dir.str() + "/q/Conf_a.pfx"});
  EXPECT_EQ(locks.size(), 2u);
}

TEST(FileChangeLock, SecondChangeWaitsForTheFirst) {
  testpki::TempDir dir;
  const std::string path = dir.str() + "/TP.pfx";
  std::atomic<int> done{0};
  std::atomic<bool> entered{false};
  auto holder = std::make_unique<FileChangeLock>(path);
  std::thread waiter([&] {
    FileChangeLock lock(dir.str() + "//TP.pfx");
    entered = true;
    ++done;
  });
  waitForUsers(path, 2, done, 1);
  EXPECT_FALSE(entered.load());
  holder.reset();
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(FileChangeLock::users(path), 0u);
}

TEST(FileChangeLock, AnotherProcessWaitsForTheHolder) {
  // A second agent of the user changes the same store: it waits for the lock file.
  testpki::TempDir dir;
  const std::string store = (dir.path / "TP.pfx").string();
  int ready[2];
  int acquired[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(acquired), 0);
  // The other process starts before the lock is taken here, so that it holds
  // nothing of this one's state.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) _exit(2);
    FileChangeLock mine(store);
    byte = 'a';
    _exit(write(acquired[1], &byte, 1) == 1 ? 0 : 2);
  }
  auto held = std::make_unique<FileChangeLock>(store);
  EXPECT_TRUE(fs::exists(changeLockFileOf(store)));
  char byte = 'g';
  ASSERT_EQ(write(ready[1], &byte, 1), 1);
  // The other process is refused while this one holds the lock...
  pollfd poll{acquired[0], POLLIN, 0};
  EXPECT_EQ(::poll(&poll, 1, 300), 0);
  // ...and gets it once it is given up.
  held.reset();
  EXPECT_EQ(read(acquired[0], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], acquired[0], acquired[1]}) close(fd);
}

TEST(AtomicFile, TemporaryNames) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".TP.pfx.tmpQ1w2E3", true},      {".Auth_a.pfx.tmpabcdef", true},
      {"TP.pfx", false},                {"Auth_a.pfx.20240102030405", false},
      {"Auth_a.pfx.20240102030405_2", false}, {".tmpabcdef", false},
      {".x.tmpabcde", false},           {"x.tmpabcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTemporaryFileName(c.name), c.temporary) << c.name;
}

// Service handlers run on threads of their own while the test holds the store's lock,
// so that they certainly overlap: each must find what the other saved.
class PartnerStoreChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testpki::makeRsaKey();
    testpki::CertSpec caSpec;
    caSpec.subject = {{"CN", "Partner CA"}};
    caSpec.ca = true;
    caSpec.keyUsage = "keyCertSign";
    ca_ = testpki::makeCert(caSpec, key_.get());
    for (const char* serial : {"A1", "A2"}) {
      testpki::CertSpec profile;
      profile.subject = {{"CN", std::string("Partner ") + serial}};
      profile.serialHex = serial;
      partners_.push_back(testpki::makeCert(profile, key_.get(), ca_.get(), key_.get()));
    }
    fs::path quellmar = dir_.path / "appdata" / "quellmar";
    fs::create_directories(quellmar / "u");
    testpki::writePkcs12((quellmar / "u" / "Auth_u.pfx").string(), "pw", key_.get(), partners_[0].get());
    store_ = (quellmar / "TP.pfx").string();
    settings_.applicationDataFolders = (dir_.path / "appdata").string();
  }

  // Runs `handler` for each request on its own thread while the store is locked,
  // releases the store once all of them wait for it, and returns the answers' data.
  std::vector<Poco::JSON::Object::Ptr> overlapping(const char* path, const std::vector<std::string>& requests) {
    const Route& route = *findRoute(path);
    std::vector<std::string> answers(requests.size());
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    {
      FileChangeLock held(store_);
      for (size_t i = 0; i < requests.size(); ++i) {
        threads.emplace_back([&, i] {
          Request request;
          request.settings = &settings_;
          request.parseRequest(requests[i]);
          Exchange exchange{request, Poco::Logger::get("test"),
                            [&](const std::string& text) { answers[i] = text; }, route};
          route.handler(exchange);
          ++done;
        });
      }
      waitForUsers(store_, 1 + requests.size(), done, static_cast<int>(requests.size()));
      EXPECT_EQ(done.load(), 0) << "a change went on while the store was locked";
    }
    for (auto& t : threads) t.join();
    std::vector<Poco::JSON::Object::Ptr> data;
    for (const std::string& text : answers) {
      Poco::JSON::Parser parser;
      auto answer = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
      EXPECT_TRUE(answer->getValue<bool>("success")) << text;
      data.push_back(answer->getObject("data"));
    }
    return data;
  }

  std::vector<std::string> storeSerials() {
    auto store = PKCS12File::openPkcs12(store_, "");
    std::vector<std::string> serials;
    for (int i = 0; i < sk_X509_num(store->caList.get()); ++i) {
      serials.push_back(serialNumberHex(sk_X509_value(store->caList.get(), i)));
    }
    return serials;
  }

  testpki::TempDir dir_;
  Settings settings_;
  EvpPkeyPtr key_;
  X509Ptr ca_;
  std::vector<X509Ptr> partners_;
  std::string store_;
};

TEST_F(PartnerStoreChanges, OverlappingImportsBothLand) {
  testpki::writePkcs12(store_, "", nullptr, nullptr, {ca_.get()});
  std::vector<std::string> requests;
  for (const auto& partner : partners_) {
    Poco::JSON::Object request;
    request.set("type", "0");
    request.set("slot", "u");
    request.set("authCert", certificatePem(partner.get()));
    std::ostringstream text;
    request.stringify(text);
    requests.push_back(text.str());
  }
  for (const auto& data : overlapping("/ws/importCert", requests)) {
    EXPECT_EQ(data->getValue<std::string>("addAuthCert"), "Success");
  }
  std::vector<std::string> serials = storeSerials();
  std::sort(serials.begin() + 1, serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{serialNumberHex(ca_.get()), "A1", "A2"}));
}

TEST_F(PartnerStoreChanges, SecondOfTwoOverlappingRemovalsFindsNothing) {
  testpki::writePkcs12(store_, "", nullptr, nullptr, {ca_.get(), partners_[1].get()});
  const std::string request = R"({"type":"0","remoteDn":"A2"})";
  std::vector<std::string> removed;
  for (const auto& data : overlapping("/ws/delTpCert", {request, request})) {
    removed.push_back(data->getValue<std::string>("remove"));
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(storeSerials(), std::vector<std::string>{serialNumberHex(ca_.get())});
}
