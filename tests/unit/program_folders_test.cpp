// Folders the program finds by itself: its installed data folder from the
// executable's place, and the daemon's log file in the user's state folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/DaemonLog.h"
#include "platform/InstallFolders.h"
#include "tests/unit/TestPki.h"

using namespace harbseal;
namespace fs = std::filesystem;

// The rule under test drops the last two parts of the path, the program and its folder, and adds
// share/harbseal/. So /src/build/harbseal gives /src/share/harbseal/ although its folder is not
// called bin.
TEST(InstallFolders, DataFolderBesideTheExecutablesPrefix) {
  struct Case {
    const char* executable;
    const char* folder;
  } cases[] = {
      {"/home/u/.local/bin/harbseal", "/home/u/.local/share/harbseal/"},
      {"/opt/harbseal/bin/harbseal", "/opt/harbseal/share/harbseal/"},
      {"/usr/bin/harbseal", "/usr/share/harbseal/"},
      {"/src/build/harbseal", "/src/share/harbseal/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(installedDataFolder(c.executable), c.folder) << c.executable;
  // This test program's own place, read the way the server reads it.
  EXPECT_EQ(executablePath(), fs::read_symlink("/proc/self/exe").string());
}

TEST(InstallFolders, BuildTreeServesItsOwnWebFolder) {
  testpki::TempDir dir;
  const fs::path build = dir.path / "build";
  const fs::path prefix = dir.path / "prefix";
  fs::create_directories(build / "web");
  fs::create_directories(prefix / "bin");
  // The temporary stream is destroyed at the end of this statement, so the marker file is written
  // and closed before the first lookup.
  std::ofstream(build / "CMakeCache.txt") << "# a build tree\n";
  // Neither program file is created: the answers come from the path text and from what lies beside
  // it.
  const std::string inBuild = (build / "harbseal").string(), installed = (prefix / "bin" / "harbseal").string();
  EXPECT_EQ(buildTreeDataFolder(inBuild), (build / "web").string() + "/");
  EXPECT_EQ(programDataFolder(inBuild), (build / "web").string() + "/");
  EXPECT_EQ(buildTreeDataFolder(installed), "");
  // With no marker in bin the lookup falls back to the installed folder, which is named although
  // share/harbseal was not made here.
  EXPECT_EQ(programDataFolder(installed), (prefix / "share" / "harbseal").string() + "/");
  // A folder named CMakeCache.txt marks no build tree.
  fs::create_directory(prefix / "bin" / "CMakeCache.txt");
  EXPECT_EQ(programDataFolder(installed), (prefix / "share" / "harbseal").string() + "/");
  EXPECT_EQ(programDataFolder(""), "");
}

// A slash is added only where one is lacking, and an empty name stays empty instead of turning
// into the root folder.
TEST(InstallFolders, FolderPrefixEndsInOneSlash) {
  struct Case {
    const char* folder;
    const char* prefix;
  } cases[] = {{"/srv/page", "/srv/page/"}, {"/srv/page/", "/srv/page/"}, {"page", "page/"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(folderPrefix(c.folder), c.prefix) << c.folder;
}

TEST(DaemonLog, StateFolderFromTheEnvironment) {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // Copies are taken because the pointers from getenv may not survive the setenv calls below;
  // later they only tell set from unset.
  const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(daemonLogPath(), "/var/tmp/state/harbseal/harbseal.log");
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
  EXPECT_EQ(daemonLogPath(), "/home/tester/.local/state/harbseal/harbseal.log");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(daemonLogPath(), "/home/tester/.local/state/harbseal/harbseal.log");
  // The variable is already unset here, so only a former value needs putting back. The checks
  // above are EXPECT, not ASSERT, so a failed one still reaches these two lines.
  if (xdg) setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
  if (home) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

namespace {

// Runs sendOutputToFile in a child process, which then writes one line on each
// standard stream; the child's exit code is 0 when the file was taken.
int writeThroughFile(const std::string& path) {
  // The redirection affects the standard streams of the whole process, so it happens in a child
  // and the test program keeps its own output.
  pid_t child = fork();
  if (child == 0) {
    if (!sendOutputToFile(path)) _exit(1);
    std::printf("line on standard output\n");
    // _exit does not flush stdio buffers, so without this the line would be lost; it also puts
    // this line into the file ahead of the one from clog.
    std::fflush(stdout);
    std::clog << "line on standard error" << std::endl;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit code; -1 keeps that apart from 0 and 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned modeOf(const fs::path& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
  return status.st_mode & 07777;
}

}  // namespace

TEST(DaemonLog, BothStreamsGoToAPrivateFile) {
  testpki::TempDir dir;
  // Neither state nor harbseal exists yet, so the call has to make both folders, and both must
  // come out private.
  const fs::path log = dir.path / "state" / "harbseal" / "harbseal.log";
  ASSERT_EQ(writeThroughFile(log.string()), 0);
  EXPECT_EQ(testpki::readFile(log), "line on standard output\nline on standard error\n");
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(modeOf(log.parent_path()), 0700u);
  EXPECT_EQ(modeOf(log.parent_path().parent_path()), 0700u);

  // A later start appends, and a file made readable by others is closed again.
  chmod(log.c_str(), 0644);
  ASSERT_EQ(writeThroughFile(log.string()), 0);
  EXPECT_EQ(testpki::readFile(log), std::string("line on standard output\nline on standard error\n") +
                                        "line on standard output\nline on standard error\n");
  EXPECT_EQ(modeOf(log), 0600u);
}

TEST(DaemonLog, ASymbolicLinkOrAFolderIsNotWrittenThrough) {
  testpki::TempDir dir;
  const fs::path target = dir.path / "elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir.path / "harbseal.log");
  fs::create_directory(dir.path / "folder.log");
  EXPECT_EQ(writeThroughFile((dir.path / "harbseal.log").string()), 1);
  EXPECT_EQ(writeThroughFile((dir.path / "folder.log").string()), 1);
  EXPECT_EQ(testpki::readFile(target), "kept");
}
