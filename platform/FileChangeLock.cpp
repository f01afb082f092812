#include "platform/FileChangeLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

namespace harbseal {

struct FileChangeLock::Entry {
  std::mutex mutex;
  size_t users = 0;  // holders and waiters; the entry goes when the last one leaves
};

namespace {
std::mutex gRegistryMutex;
}  // namespace

// The registry owns the entries; a holder keeps a plain pointer to its entry, which
// stays in place until its last user has left.
std::map<std::string, std::unique_ptr<FileChangeLock::Entry>>& FileChangeLock::registry() {
  static std::map<std::string, std::unique_ptr<Entry>> entries;
  return entries;
}

std::string FileChangeLock::keyOf(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path given = fs::absolute(fs::path(path), error);
  if (error) given = fs::path(path);
  given = given.lexically_normal();
  // The folder is resolved, the name is not: a rename replaces the folder's entry of
  // that name, whatever it pointed to.
  fs::path folder = fs::weakly_canonical(given.parent_path(), error);
  if (error) folder = given.parent_path();
  return (folder / given.filename()).string();
}

FileChangeLock::FileChangeLock(const std::string& path) : key_(keyOf(path)), entry_(nullptr) {
  {
    std::lock_guard<std::mutex> guard(gRegistryMutex);
    std::unique_ptr<Entry>& slot = registry()[key_];
    if (!slot) slot = std::make_unique<Entry>();
    entry_ = slot.get();
    ++entry_->users;
  }
  entry_->mutex.lock();
  // Within the process the mutex has the file; the flock then waits only for other
  // processes. A folder where no lock file can be made takes no change either.
  lockFile_ = ::open(changeLockFileOf(key_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (lockFile_ >= 0 && ::flock(lockFile_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(lockFile_);
    lockFile_ = -1;
  }
}

FileChangeLock::~FileChangeLock() {
  if (lockFile_ >= 0) ::close(lockFile_);
  entry_->mutex.unlock();
  std::lock_guard<std::mutex> guard(gRegistryMutex);
  if (--entry_->users == 0) registry().erase(key_);
}

std::string changeLockFileOf(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  return (file.parent_path() / ("." + file.filename().string() + ".lock")).string();
}

size_t FileChangeLock::users(const std::string& path) {
  const std::string key = keyOf(path);
  std::lock_guard<std::mutex> guard(gRegistryMutex);
  auto it = registry().find(key);
  return it == registry().end() ? 0 : it->second->users;
}

std::vector<std::unique_ptr<FileChangeLock>> lockFilesForChange(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const std::string& path : paths) keyed.emplace_back(FileChangeLock::keyOf(path), path);
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  std::vector<std::unique_ptr<FileChangeLock>> locks;
  for (const auto& [key, path] : keyed) locks.push_back(std::make_unique<FileChangeLock>(path));
  return locks;
}

}  // namespace harbseal
