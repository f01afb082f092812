#include "platform/AgentLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/LocalhostIdentity.h"

namespace harbseal {
namespace {

std::string folderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The process id in the lock file, 0 when none is written.
long readHolder(int fd) {
  char text[32] = "";
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  text[length] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 ? pid : 0;
}

}  // namespace

std::string agentLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/harbseal/";
  return userConfigFolder();
}

std::string agentLockFile(unsigned short port) { return agentLockFolder() + "agent-" + std::to_string(port) + ".pid"; }

AgentLock::Attempt AgentLock::take(const std::string& path) {
  Attempt attempt;
  const std::string folder = folderOf(path);
  if (!folder.empty() && !makePrivateFolders(folder)) {
    attempt.problem = "cannot create the folder " + folder + ": " + std::strerror(errno);
    return attempt;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    attempt.problem = "cannot open " + path + ": " + std::strerror(errno);
    return attempt;
  }
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // An agent that stops removes its file while it still holds the lock, so a lock
  // taken on a file no longer under this name guards nothing: start again with the
  // file that is there now (or a new one).
  if (locked == 0) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
      ::close(fd);
      return take(path);
    }
  }
  if (locked != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      attempt.taken = true;
      // The holder writes its id right after it took the lock; an agent starting at
      // this very moment gets a short while to do so.
      for (int tries = 0; tries < 20 && (attempt.holder = readHolder(fd)) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      attempt.problem = "cannot lock " + path + ": " + std::strerror(error);
    }
    ::close(fd);
    return attempt;
  }
  // The id of an agent that died is replaced by this one's.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    attempt.problem = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    return attempt;
  }
  attempt.lock.reset(new AgentLock(path, fd));
  return attempt;
}

AgentLock::~AgentLock() {
  // Removed while still locked: an agent that opened the file meanwhile gets the lock
  // of a file no longer under the name and takes the path anew (see take).
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace harbseal
