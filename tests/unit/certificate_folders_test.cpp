#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "TextPattern.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/UserCertificateList.h"
#include "tests/unit/TestPki.h"
#include "tests/unit/ErrorCodes.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path, const std::string& bytes = "pfx") {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The names as the device list shows them.
std::vector<std::string> listedNames(const Settings& settings) {
  Poco::JSON::Parser parser;
  auto array = parser.parse(fileListText(userCertificateNames(settings))).extract<Poco::JSON::Array::Ptr>();
  std::vector<std::string> names;
  for (size_t i = 0; i < array->size(); ++i) {
    names.push_back(array->getObject(static_cast<unsigned>(i))->getValue<std::string>("filename"));
  }
  return names;
}

std::string thrownCode(const std::function<void()>& body) {
  try {
    body();
  } catch (const ErrorCode& error) {
    return error.code();
  } catch (const std::exception&) {
    return "not a code";
  }
  return "";
}

// A working folder (the current directory while the test runs, for the TP.pfx
// search) inside a parent, and application-data folders beside it.
class CertificateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.path / "parent" / "work";
    fs::create_directories(work_);
    saved_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override {
    fs::current_path(saved_);
  }
  fs::path appData(const std::string& name) {
    fs::path folder = root_.path / name;
    fs::create_directories(folder / "quellmar");
    return folder;
  }
  void useFolders(const std::vector<fs::path>& folders) {
    std::string list;
    for (const auto& folder : folders) list += folder.string() + ";";
    settings_.applicationDataFolders = list;
  }

  testpki::TempDir root_;
  Settings settings_;
  fs::path work_;
  fs::path saved_;
};

}  // namespace

TEST_F(CertificateFoldersTest, FolderListFromConfigurationAndDefaults) {
  settings_.applicationDataFolders = "/a/b;;/c/d/;/a/b";
  EXPECT_EQ(applicationDataFolders(settings_.applicationDataFolders),
            (std::vector<std::string>{"/a/b", "/c/d/", "/a/b"}));
  EXPECT_EQ(findCertificateFolders(settings_),
            (std::vector<std::string>{"/a/b/quellmar/", "/c/d/quellmar/", "/a/b/quellmar/"}));
  EXPECT_EQ(findCertificateFolders(settings_, "sub", "TP.pfx")[0], "/a/b/quellmar/sub/TP.pfx");

  settings_.applicationDataFolders.reset();
  std::string savedXdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(applicationDataFolders(settings_.applicationDataFolders), (std::vector<std::string>{"/xdg/data"}));
  setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: HOME decides
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(applicationDataFolders(settings_.applicationDataFolders),
            (std::vector<std::string>{"/home/someone/.local/share"}));
  if (savedXdg.empty()) unsetenv("XDG_DATA_HOME");
  else setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
}

TEST_F(CertificateFoldersTest, UserEntriesFollowTheLayout) {
  fs::path data = appData("data");
  fs::path q = data / "quellmar";
  touch(q / "TP.pfx");
  touch(q / "ABC" / "ABC.pfx");
  touch(q / "DEF" / "Auth_DEF.pfx");
  touch(q / "DEF" / "Conf_DEF.pfx");
  touch(q / "GHI" / "Auth_GHI.pfx");
  touch(q / "GHI" / "GHI.pfx");
  touch(q / "JKL" / "Conf_JKL.pfx");  // neither Auth_ nor single file: no entry
  fs::create_directories(q / "EMPTY");
  touch(q / "plain.pfx");               // a file, not a folder
  touch(q / "Q\"uote" / "Q\"uote.pfx");  // listed unchanged through JSON
  useFolders({data});

  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"ABC", "DEF", "GHI", "Q\"uote"}));
  struct Case {
    const char* name;
    std::string auth;
    std::string conf;
  } cases[] = {
      {"ABC", (q / "ABC/ABC.pfx").string(), (q / "ABC/ABC.pfx").string()},
      {"DEF", (q / "DEF/Auth_DEF.pfx").string(), (q / "DEF/Conf_DEF.pfx").string()},
      {"GHI", (q / "GHI/Auth_GHI.pfx").string(), (q / "GHI/Auth_GHI.pfx").string()},
  };
  for (const Case& c : cases) {
    int position = selectUserCertificate(settings_, c.name);
    ASSERT_GE(position, 0) << c.name;
    auto entry = userCertificateEntry(position, c.name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->path, c.auth);
    EXPECT_EQ(entry->confidentialityPath, c.conf);
    EXPECT_TRUE(fs::equivalent(entry->partnerStorePath, q / "TP.pfx"));
  }
  for (const char* missing : {"JKL", "EMPTY", "plain", "abc", "AB", "ABCD", ""}) {
    EXPECT_EQ(selectUserCertificate(settings_, missing), -1) << missing;
  }
  // A stale position finds the entry by name; an unknown name gives nothing.
  EXPECT_EQ(userCertificateEntry(0, "DEF")->name, "DEF");
  EXPECT_EQ(userCertificateEntry(99, "GHI")->name, "GHI");
  EXPECT_FALSE(userCertificateEntry(0, "nobody"));
}

TEST_F(CertificateFoldersTest, FolderNameThatIsNotUtf8KeepsTheListReadable) {
  // A sub-folder named in Latin-1 is listed with U+FFFD in place of its bad byte; the
  // other names still come through and the text parses.
  fs::path data = appData("data");
  fs::path q = data / "quellmar";
  touch(q / "TP.pfx");
  touch(q / "abc" / "abc.pfx");
  touch(q / "caf\xE9" / "caf\xE9.pfx");
  useFolders({data});
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"abc", "caf\xEF\xBF\xBD"}));
  EXPECT_EQ(selectUserCertificate(settings_, "caf\xE9"), 1);
}

TEST_F(CertificateFoldersTest, DuplicateFoldersListTwiceAndSelectTheFirst) {
  fs::path data = appData("data");
  touch(data / "quellmar" / "TP.pfx");
  touch(data / "quellmar" / "ABC" / "ABC.pfx");
  useFolders({data, data});
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"ABC", "ABC"}));
  EXPECT_EQ(selectUserCertificate(settings_, "ABC"), 0);
}

TEST_F(CertificateFoldersTest, MissingPartnerStoreIsCopiedOnce) {
  fs::path data = appData("data");
  fs::path q = data / "quellmar";
  touch(q / "ABC" / "ABC.pfx");
  touch(q / "DEF" / "DEF.pfx");
  touch(work_ / "TP.pfx", "partner store bytes");
  useFolders({data});
  EXPECT_EQ(listedNames(settings_).size(), 2u);
  EXPECT_EQ(testpki::readFile(q / "TP.pfx"), "partner store bytes");
  struct stat status {};
  ASSERT_EQ(stat((q / "TP.pfx").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Once in place it is never replaced by a new copy.
  touch(work_ / "TP.pfx", "changed source");
  listedNames(settings_);
  EXPECT_EQ(testpki::readFile(q / "TP.pfx"), "partner store bytes");
}

TEST_F(CertificateFoldersTest, PartnerStoreFromParentFolder) {
  fs::path data = appData("data");
  touch(data / "quellmar" / "ABC" / "ABC.pfx");
  touch(work_.parent_path() / "TP.pfx", "from parent");
  useFolders({data});
  EXPECT_EQ(selectUserCertificate(settings_, "ABC"), 0);
  EXPECT_EQ(testpki::readFile(data / "quellmar" / "TP.pfx"), "from parent");
}

TEST_F(CertificateFoldersTest, FailuresWhileBuilding) {
  // No TP.pfx anywhere: the first user folder with a file fails with EM0020.
  fs::path data = appData("data");
  touch(data / "quellmar" / "ABC" / "ABC.pfx");
  useFolders({data});
  const auto failure = testcodes::failureOf([this] { selectUserCertificate(settings_, "ABC"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "EM0020");
  EXPECT_EQ(failure->lines(), testcodes::Lines{"Can't Find TP.pfx : " + fs::absolute("../TP.pfx").string()});

  // A folder without sub-folders gives no entries and copies nothing.
  fs::path bare = appData("bare");
  useFolders({bare});
  EXPECT_EQ(listedNames(settings_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bare / "quellmar" / "TP.pfx"));
  EXPECT_EQ(fileListText({}), "[]");

  // A certificate folder that does not exist fails without an error code.
  useFolders({root_.path / "nowhere"});
  EXPECT_EQ(thrownCode([this] { selectUserCertificate(settings_, "ABC"); }), "not a code");
}

TEST_F(CertificateFoldersTest, BackupPathAndCopy) {
  std::string backup = backupPath("/x/Auth_N.pfx");
  EXPECT_TRUE(testpattern::matches("/x/Auth_N.pfx.20999999999999", backup)) << backup;

  touch(work_ / "source.pfx", std::string("\0\x01\x02 binary", 10));
  EXPECT_TRUE(copyFile("source.pfx", backupPath("source.pfx")));
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(work_)) {
    if (entry.path().filename().string().rfind("source.pfx.", 0) == 0) {
      ++copies;
      EXPECT_EQ(testpki::readFile(entry.path()), std::string("\0\x01\x02 binary", 10));
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_FALSE(copyFile("no-such-file", "target"));
  EXPECT_FALSE(copyFile("source.pfx", "no-such-folder/target"));
}

TEST_F(CertificateFoldersTest, BackupNeverReplacesAnEarlierBackup) {
  const std::string original("\0old password file", 18);
  touch(work_ / "Auth_N.pfx", original);
  // Backups of this second and the next few exist already, as after changes made
  // just before: the new backup must take another name and leave them as they are.
  std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int s = 0; s < 6; ++s) {
    std::time_t at = now + s;
    std::tm local{};
    localtime_r(&at, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    taken.push_back("Auth_N.pfx." + std::string(stamp));
    touch(work_ / taken.back(), "earlier backup");
  }
  std::string first = backupFile("Auth_N.pfx", 100);
  std::string second = backupFile("Auth_N.pfx", 100);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const std::string& made : {first, second}) {
    EXPECT_EQ(testpki::readFile(made), original) << made;
    EXPECT_TRUE(testpattern::matches("Auth_N.pfx.20999999999999_9", made)) << made;
  }
  for (const std::string& earlier : taken) EXPECT_EQ(testpki::readFile(earlier), "earlier backup");

  EXPECT_EQ(backupFile("no-such-file", 100), "");
}

TEST_F(CertificateFoldersTest, OnlyTheNewestBackupsOfAFileAreKept) {
  // Backups of one file from earlier changes, in an order their names sort by; other
  // files' backups and names that only look alike stay whatever the bound.
  const std::vector<std::string> earlier{"Auth_K.pfx.20240101000000", "Auth_K.pfx.20240101000000_2",
                                         "Auth_K.pfx.20240101000000_10", "Auth_K.pfx.20250101000000"};
  const std::vector<std::string> others{"Conf_K.pfx.20240101000000", "Auth_K.pfx.2024", "Auth_K.pfx.bak",
                                        "Auth_K.pfx.20240101000000_x", "xAuth_K.pfx.20240101000000"};
  struct Case {
    unsigned kept;
    std::vector<std::string> left;  // of `earlier`
    bool made;
  } cases[] = {
      {3, {"Auth_K.pfx.20240101000000_10", "Auth_K.pfx.20250101000000"}, true},
      {1, {}, true},
      {0, {}, false},
      {9, earlier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    for (const auto& entry : fs::directory_iterator(work_)) fs::remove_all(entry.path());
    touch(work_ / "Auth_K.pfx", "current");
    for (const std::string& name : earlier) touch(work_ / name, "earlier");
    for (const std::string& name : others) touch(work_ / name, "other");
    const std::string made = backupFile("Auth_K.pfx", c.kept);
    EXPECT_EQ(!made.empty(), c.made);
    std::vector<std::string> expected = c.left;
    if (c.made) expected.push_back(made);
    EXPECT_EQ(backupsOf("Auth_K.pfx"), expected);
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(work_ / name)) << name;
    EXPECT_EQ(testpki::readFile((work_ / "Auth_K.pfx").string()), "current");
  }
}

TEST_F(CertificateFoldersTest, LeftoversOfAKilledWriterAreNotListed) {
  fs::path folder = appData("one");
  touch(folder / "quellmar" / "alice" / "Auth_alice.pfx");
  touch(folder / "quellmar" / "TP.pfx");
  useFolders({folder});
  const std::vector<std::string> before = listedNames(settings_);
  // What a writer killed between creating and renaming its temporary file leaves.
  touch(folder / "quellmar" / ".TP.pfx.tmpQ1w2E3", "half a store");
  touch(folder / "quellmar" / "alice" / ".Auth_alice.pfx.tmpA1b2C3", "half a file");
  // A name of that form is never a user's folder, even with a user file inside.
  touch(folder / "quellmar" / ".bob.tmpZ9y8X7" / ".bob.tmpZ9y8X7.pfx");
  EXPECT_EQ(listedNames(settings_), before);
  EXPECT_EQ(before, std::vector<std::string>{"alice"});
}

TEST_F(CertificateFoldersTest, TheListSeesEveryChangeOfTheFoldersAtOnce) {
  using namespace std::chrono_literals;
  fs::path data = appData("data");
  fs::path q = data / "quellmar";
  touch(q / "TP.pfx");
  touch(q / "A" / "A.pfx");
  useFolders({data});

  // Each step changes the folder right after a listing (within one tick of the file
  // clock) and again after the listing had time to settle.
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"A"}));
  touch(q / "B" / "B.pfx");
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"A", "B"}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"A", "B"}));
  touch(q / "C" / "C.pfx");
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"A", "B", "C"}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"A", "B", "C"}));
  fs::rename(q / "B", q / "B2");
  fs::rename(q / "B2" / "B.pfx", q / "B2" / "B2.pfx");
  fs::remove_all(q / "A");
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"B2", "C"}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"B2", "C"}));

  // A user folder linked from elsewhere can be replaced without its parent
  // folder changing.
  fs::path elsewhere = root_.path / "elsewhere";
  touch(elsewhere / "L" / "L.pfx");
  fs::create_directory_symlink(elsewhere / "L", q / "L");
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"B2", "C", "L"}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"B2", "C", "L"}));
  fs::remove_all(elsewhere / "L");
  touch(elsewhere / "L");
  EXPECT_EQ(listedNames(settings_), (std::vector<std::string>{"B2", "C"}));
}
