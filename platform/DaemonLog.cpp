/*
 * Points standard output and error at a private log file and swaps that file out once enough bytes
 * have passed. sendOutputToFile comes first, as rotateOutputFileAt opens nothing: it stores path
 * and limit in one process-wide state and registers countOutput as the output observer.
 * countOutput then adds up the bytes reported and, at the limit, renames the file and calls
 * sendOutputToFile again.
 */
#include "platform/DaemonLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/AtomicFile.h"
#include "util/ServerLog.h"

namespace harbseal {
namespace {

struct Rotation {
  std::mutex mutex;
  std::string path;
  unsigned long long maxBytes = 0;
  std::atomic<unsigned long long> written{0};
};

Rotation& rotation() {
  // Never destroyed: serving threads may still write lines at exit.
  static Rotation* state = new Rotation;
  return *state;
}

void countOutput(size_t bytes) {
  Rotation& state = rotation();
  // fetch_add returns the old total, so `bytes` is added once more: with a limit of 100, 95 + 5
  // goes on to rotate. Below the limit no lock is taken.
  if (state.written.fetch_add(bytes) + bytes < state.maxBytes) return;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.written.load() < state.maxBytes) return;  // another thread rotated meanwhile
  // The old file keeps the lines written so far; the streams move to a new one.
  if (::rename(state.path.c_str(), (state.path + ".1").c_str()) == 0 || errno == ENOENT)
    sendOutputToFile(state.path);
  // Reset after a failed rename too, so the next try waits for another maxBytes.
  state.written = 0;
}

}  // namespace

void rotateOutputFileAt(const std::string& path, unsigned long long maxBytes) {
  Rotation& state = rotation();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.path = path;
    state.maxBytes = maxBytes > 0 ? maxBytes : kDefaultDaemonLogBytes;
    struct stat status {};
    // Bytes from earlier runs count towards the limit.
    state.written = ::stat(path.c_str(), &status) == 0 ? static_cast<unsigned long long>(status.st_size) : 0;
  }
  setOutputObserver(countOutput);
}

std::string userStateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/harbseal/";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.local/state/harbseal/";
}

std::string daemonLogPath() { return userStateFolder() + "harbseal.log"; }

bool sendOutputToFile(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makePrivateFolders(path.substr(0, slash))) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat status {};
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (ok && (status.st_mode & 07777) != 0600) ok = ::fchmod(fd, 0600) == 0;
  if (ok) {
    // Flushed before dup2, so text still buffered goes to the old destination.
    std::cout.flush();
    std::clog.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace harbseal
