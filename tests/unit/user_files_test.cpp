// The user's own files: a password change gives the Auth and the Conf file the new
// password together or neither (a file that may not be written, a full disk, a kill
// between any two steps), and a missing partner store is answered alike everywhere.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keys/KeySource.h"
#include "keys/TokenSelection.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/UserFiles.h"
#include "platform/AtomicFile.h"
#include "platform/FileChangeLock.h"
#include "platform/FileSetReplace.h"
#include "tests/unit/TestPki.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
namespace fs = std::filesystem;

namespace {

constexpr const char kOld[] = "old-pass-1";
constexpr const char kNew[] = "new-pass-2";

// Opens with OpenSSL alone, not through the agent's reader and its cache.
bool opensWith(const fs::path& path, const std::string& password) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  Pkcs12Ptr p12(d2i_PKCS12_fp(file, nullptr));
  std::fclose(file);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  const bool ok = p12 && PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &cas) == 1 && key && cert;
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(cas, X509_free);
  ERR_clear_error();
  return ok;
}

// Names of files a writer left in the folder: its temporary files and its note.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (isTemporaryFileName(name) || name == ".replace-pending") names.push_back(name);
  }
  return names;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class UserFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testpki::TempDir;
    key_ = testpki::makeRsaKey().release();
    testpki::CertSpec profile;
    profile.subject = {{"CN", "Alice"}};
    cert_ = testpki::makeCert(profile, key_).release();
    fs::create_directories(quellmar() / "alice");
    testpki::writePkcs12((quellmar() / "TP.pfx").string(), "", nullptr, nullptr, {cert_});
    settings_ = new Settings;
    settings_->applicationDataFolders = (dir_->path / "appdata").string();
  }
  static void TearDownTestSuite() {
    delete settings_;
    EVP_PKEY_free(key_);
    X509_free(cert_);
    delete dir_;
  }

  static fs::path quellmar() { return dir_->path / "appdata" / "quellmar"; }

  // The user's two files, both with `password`.
  static void writeUser(const fs::path& folder, const std::string& password) {
    testpki::writePkcs12((folder / ("Auth_" + folder.filename().string() + ".pfx")).string(), password,
                         key_, cert_);
    testpki::writePkcs12((folder / ("Conf_" + folder.filename().string() + ".pfx")).string(), password,
                         key_, cert_);
  }

  // The user certificate as the token selection of the user's files chooses it.
  static SelectedUser selected(const std::string& user) {
    TokenRequest request;
    request.settings = settings_;
    request.type = "0";
    request.slotName = user;
    std::unique_ptr<KeySource> token = keySourceFor(std::move(request)).keys;
    const std::optional<ErrorCode> failure = token->select();
    EXPECT_FALSE(failure) << (failure ? failure->code() : "");
    return SelectedUser{token->slotNumber(), user};
  }

  // The change as the service makes it; the code it fails with, "" on success, and
  // the failure's lines in `lines`.
  static std::string change(const std::string& user, const ReplaceStepObserver& observer = {},
                            std::vector<std::string>* lines = nullptr) {
    try {
      UserFiles files = openUserFilesForChange(selected(user), kOld, nullptr);
      changeUserFilesPassword(files, kNew, 3, observer);
      return std::string();
    } catch (const ErrorCode& error) {
      if (lines) *lines = error.lines();
      return error.code();
    }
  }

  // The password both files open with; "" when they do not share one.
  static std::string sharedPassword(const fs::path& folder) {
    const std::string name = folder.filename().string();
    for (const char* password : {kOld, kNew}) {
      if (opensWith(folder / ("Auth_" + name + ".pfx"), password) &&
          opensWith(folder / ("Conf_" + name + ".pfx"), password)) {
        return password;
      }
    }
    return std::string();
  }

  static inline testpki::TempDir* dir_ = nullptr;
  static inline Settings* settings_ = nullptr;
  static inline EVP_PKEY* key_ = nullptr;
  static inline X509* cert_ = nullptr;
};

TEST_F(UserFilesTest, ConfThatMayNotBeWrittenLeavesBothFilesOld) {
  const fs::path folder = quellmar() / "alice";
  writeUser(folder, kOld);
  const fs::path conf = folder / "Conf_alice.pfx";
  // The immutable flag refuses even the superuser; others are refused by the mode.
  const bool immutable = geteuid() == 0 && run("chattr +i '" + conf.string() + "'");
  if (!immutable) fs::permissions(conf, fs::perms::owner_read);
  const std::string code = change("alice");
  if (immutable) run("chattr -i '" + conf.string() + "'");
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  if (!immutable && geteuid() == 0) GTEST_SKIP() << "the superuser writes any file without chattr";

  EXPECT_EQ(code, "EM0096");
  EXPECT_EQ(sharedPassword(folder), kOld);
  EXPECT_TRUE(leftovers(folder).empty());
  // The user goes on with the old password: the change can be made again.
  EXPECT_EQ(change("alice"), "");
  EXPECT_EQ(sharedPassword(folder), kNew);
}

TEST_F(UserFilesTest, FullDiskLeavesBothFilesOldOrBothNew) {
  const fs::path folder = quellmar() / "bob";
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};

  // Fills the disk with page-sized files, then frees `pages` of them: from no room at
  // all, through room for one new file only, to room for everything.
  bool failed = false;
  bool succeeded = false;
  for (int pages = 0; pages <= 12; ++pages) {
    SCOPED_TRACE(pages);
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    writeUser(folder, kOld);
    const std::string page(4096, 'x');
    std::vector<fs::path> fillers;
    for (int i = 0;; ++i) {
      const fs::path filler = folder / ("filler" + std::to_string(i));
      std::ofstream out(filler, std::ios::binary);
      out.write(page.data(), static_cast<std::streamsize>(page.size()));
      out.close();
      if (!out || fs::file_size(filler) < page.size()) {
        fs::remove(filler);
        break;
      }
      fillers.push_back(filler);
    }
    for (int i = 0; i < pages && !fillers.empty(); ++i) {
      fs::remove(fillers.back());
      fillers.pop_back();
    }
    std::vector<std::string> lines;
    const std::string code = change("bob", {}, &lines);
    (code.empty() ? succeeded : failed) = true;
    EXPECT_TRUE(code.empty() || code == "EM0096") << code;
    // A full disk is named as such, not as a file the user may not write.
    if (!code.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(0, std::string("檔案無寫入權限:").size()), "檔案無寫入權限:");
      EXPECT_NE(lines[0].find(std::string(": ") + std::strerror(ENOSPC)), std::string::npos) << lines[0];
    }
    EXPECT_EQ(sharedPassword(folder), code.empty() ? kNew : kOld);
    EXPECT_TRUE(leftovers(folder).empty());
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(succeeded);
}

TEST_F(UserFilesTest, KillAtEachStepIsFinishedOrUndoneAtTheNextOpening) {
  const fs::path folder = quellmar() / "carol";
  fs::create_directories(folder);
  writeUser(folder, kOld);
  std::vector<std::string> steps;
  ASSERT_EQ(change("carol", [&](const std::string& step) { steps.push_back(step); }), "");
  ASSERT_EQ(steps, (std::vector<std::string>{"temporary Auth_carol.pfx", "temporary Conf_carol.pfx", "note",
                                             "renamed Auth_carol.pfx", "renamed Conf_carol.pfx"}));

  for (size_t at = 0; at < steps.size(); ++at) {
    SCOPED_TRACE(steps[at]);
    writeUser(folder, kOld);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      change("carol", [&](const std::string& step) {
        if (step == steps[at]) ::kill(::getpid(), SIGKILL);
      });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Once the note is written the change is finished, before it nothing changed.
    const std::string expected = at < 2 ? kOld : kNew;
    EXPECT_NO_THROW(openUserFiles(selected("carol"), expected, nullptr, false));
    EXPECT_EQ(sharedPassword(folder), expected);
    for (const std::string& name : leftovers(folder)) EXPECT_NE(name, ".replace-pending");
  }
}

TEST_F(UserFilesTest, AnAgentStartingDuringAnotherAgentsChangeWaitsAndLeavesItAlone) {
  // Another agent (a child process) stops between its two renames, holding the files'
  // locks; this one starts meanwhile and tidies the folders. It must neither finish nor
  // take back that change: the other agent finishes it and answers success.
  const fs::path folder = quellmar() / "gina";
  fs::create_directories(folder);
  writeUser(folder, kOld);
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string code = change("gina", [&](const std::string& step) {
      if (step != "renamed Auth_gina.pfx") return;
      char byte = 0;
      (void)!write(ready[1], "r", 1);
      (void)!read(go[0], &byte, 1);
    });
    _exit(code.empty() ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  std::atomic<bool> tidied{false};
  std::thread start([&] {
    tidyCertificateFolders(*settings_);
    tidied = true;
  });
  // The tidying either waits for the change's locks or is done already.
  const std::string auth = (folder / "Auth_gina.pfx").string();
  while (!tidied && FileChangeLock::users(auth) == 0) std::this_thread::yield();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  start.join();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other agent's change failed";
  EXPECT_EQ(sharedPassword(folder), kNew);
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(UserFilesTest, AHalfDoneChangeOfARunningWriterIsNotFinishedForIt) {
  // Without the locks (a folder where no lock file can be made), the note's writer
  // still tells: a writer that runs keeps its change, one that is gone has it finished.
  const fs::path folder = quellmar() / "hank";
  fs::create_directories(folder);
  writeUser(folder, kOld);
  UserFiles files = openUserFilesForChange(selected("hank"), kOld, nullptr);
  std::vector<std::string> finishedForIt{"not called"};
  changeUserFilesPassword(files, kNew, 3, [&](const std::string& step) {
    if (step == "renamed Auth_hank.pfx") finishedForIt = finishInterruptedReplacement(folder.string());
  });
  EXPECT_TRUE(finishedForIt.empty());
  EXPECT_EQ(sharedPassword(folder), kNew);
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(UserFilesTest, FilesKeptElsewhereThroughLinksChangeWhereTheyAre) {
  // The user's two files live in another folder and are linked in.
  const fs::path elsewhere = dir_->path / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path folder = quellmar() / "frank";
  fs::create_directories(folder);
  testpki::writePkcs12((elsewhere / "a.pfx").string(), kOld, key_, cert_);
  testpki::writePkcs12((elsewhere / "c.pfx").string(), kOld, key_, cert_);
  fs::create_symlink(elsewhere / "a.pfx", folder / "Auth_frank.pfx");
  fs::create_symlink(elsewhere / "c.pfx", folder / "Conf_frank.pfx");
  EXPECT_EQ(change("frank"), "");
  EXPECT_TRUE(fs::is_symlink(folder / "Auth_frank.pfx"));
  EXPECT_TRUE(fs::is_symlink(folder / "Conf_frank.pfx"));
  EXPECT_EQ(sharedPassword(folder), kNew);
  EXPECT_TRUE(opensWith(elsewhere / "a.pfx", kNew));
  EXPECT_TRUE(leftovers(folder).empty());
  EXPECT_TRUE(leftovers(elsewhere).empty());
}

TEST_F(UserFilesTest, MissingPartnerStoreAnswersItsLineFirst) {
  // TP.pfx is a link to nothing: a store to copy is found, yet none can be put in
  // place, so the opening finds no partner store.
  const fs::path store = quellmar() / "TP.pfx";
  const fs::path kept = dir_->path / "TP.pfx.kept";
  fs::rename(store, kept);
  fs::create_symlink(dir_->path / "nowhere.pfx", store);
  const fs::path run = dir_->path / "run";
  fs::create_directories(run);
  fs::copy_file(kept, run / "TP.pfx", fs::copy_options::overwrite_existing);
  const fs::path original = fs::current_path();
  fs::current_path(run);
  fs::create_directories(quellmar() / "erin");
  writeUser(quellmar() / "erin", kOld);

  for (bool decryption : {false, true}) {
    SCOPED_TRACE(decryption);
    const SelectedUser erin = selected("erin");
    std::string code;
    std::vector<std::string> lines;
    try {
      if (decryption) openDecryptionFiles(erin, kOld, nullptr);
      else openUserFiles(erin, kOld, nullptr, true);
    } catch (const ErrorCode& error) {
      code = error.code();
      lines = error.lines();
    }
    EXPECT_EQ(code, "EM0020");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"交易夥伴憑證不存在或無合法的交易夥伴憑證", "憑證不存在:" + partnerStorePathOf(findCertificateFolders(*settings_).front())}));
  }
  fs::current_path(original);
  fs::remove(store);
  fs::rename(kept, store);
}

TEST_F(UserFilesTest, StartUpFinishesHalfDoneChangesThenRemovesStaleTemporaries) {
  const fs::path folder = quellmar() / "dave";
  fs::create_directories(folder);
  writeUser(folder, kOld);
  // A change killed between its two renames, a minute and more ago.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    change("dave", [](const std::string& step) {
      if (step == "renamed Auth_dave.pfx") ::kill(::getpid(), SIGKILL);
    });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(sharedPassword(folder), "");  // the two files differ now
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const auto& entry : fs::directory_iterator(folder)) fs::last_write_time(entry.path(), old);

  // Other files that look alike: only the writers' own old regular files go.
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".TP.pfx.tmpAb12Cd", true, true},   {".TP.pfx.tmpZZ99zz", false, false},
      {"TP.pfx.tmpAb12Cd", true, false},   {".TP.pfx.tmp", true, false},
      {".TP.pfx.bak123456", true, false},
  };
  for (const Case& c : cases) {
    std::ofstream(quellmar() / c.name) << "x";
    if (c.old) fs::last_write_time(quellmar() / c.name, old);
  }
  fs::create_directory(quellmar() / ".dir.tmpAb12Cd");
  fs::create_symlink("TP.pfx", quellmar() / ".link.tmpAb12Cd");

  tidyCertificateFolders(*settings_);
  EXPECT_EQ(sharedPassword(folder), kNew);
  EXPECT_TRUE(leftovers(folder).empty());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(quellmar() / c.name), !c.removed) << c.name;
    fs::remove(quellmar() / c.name);
  }
  EXPECT_TRUE(fs::is_directory(quellmar() / ".dir.tmpAb12Cd"));
  EXPECT_TRUE(fs::is_symlink(quellmar() / ".link.tmpAb12Cd"));
  fs::remove(quellmar() / ".dir.tmpAb12Cd");
  fs::remove(quellmar() / ".link.tmpAb12Cd");
}

TEST_F(UserFilesTest, YoungTemporariesGoAtStartWhenNoRunningWriterHoldsTheirFilesLock) {
  // A crash and an immediate restart: the temporaries are seconds old. Those of files
  // whose change lock nobody holds go at once; those of a file another agent is
  // changing now (its lock held) stay, and so do young ones of files changed without
  // a lock.
  const fs::path folder = quellmar() / "ivan";
  fs::create_directories(folder);
  writeUser(folder, kOld);
  for (const char* lock : {".Auth_ivan.pfx.lock", ".Conf_ivan.pfx.lock"}) std::ofstream(folder / lock);
  struct Case {
    const char* name;
    bool whileConfIsChanged;  // left while the Conf file's lock is held
    bool atTheNextStart;      // left once nobody holds it
  } cases[] = {
      {".Auth_ivan.pfx.tmpAb12Cd", false, false},
      {".Auth_ivan.pfx.20261218070000.tmpAb12Cd", false, false},    // a backup's
      {".Auth_ivan.pfx.20261218070000_2.tmpAb12Cd", false, false},  // a second one's
      {".Conf_ivan.pfx.tmpAb12Cd", true, false},
      {"..replace-pending.tmpAb12Cd", true, false},  // the note of the two files' change
      {".notes.txt.tmpAb12Cd", true, true},          // no lock file: a minute first
  };
  for (const Case& c : cases) std::ofstream(folder / c.name) << "x";

  const int held = open((folder / ".Conf_ivan.pfx.lock").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  tidyCertificateFolders(*settings_);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.whileConfIsChanged) << c.name;
  close(held);
  tidyCertificateFolders(*settings_);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.atTheNextStart) << c.name;
  EXPECT_EQ(sharedPassword(folder), kOld);
}

}  // namespace
