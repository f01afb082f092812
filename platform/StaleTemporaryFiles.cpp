#include "platform/StaleTemporaryFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/AtomicFile.h"

namespace harbseal {
namespace {

namespace fs = std::filesystem;

constexpr const char kLockMark[] = ".lock";
constexpr const char kNoteName[] = ".replace-pending";  // FileSetReplace's note
constexpr size_t kTemporaryTail = 10;                   // ".tmp" and six characters
constexpr size_t kBackupStamp = 15;                     // "." and YYYYMMDDHHMMSS

enum class LockState { None, Free, Held };

// Whether a process holds the lock file now; the lock is let go at once.
LockState lockState(const std::string& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LockState::None;
  int result = 0;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return result == 0 ? LockState::Free : LockState::Held;
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The file a temporary's writer changes: the temporary's own target, or for a
// backup ("NAME.YYYYMMDDHHMMSS", "..._N") the file it backs up.
std::string changedFileOf(const std::string& target) {
  std::string name = target;
  const size_t underscore = name.rfind('_');
  if (underscore != std::string::npos && allDigits(name.substr(underscore + 1))) {
    const std::string before = name.substr(0, underscore);
    if (before.size() > kBackupStamp && before[before.size() - kBackupStamp] == '.' &&
        allDigits(before.substr(before.size() - kBackupStamp + 1))) {
      name = before;
    }
  }
  if (name.size() > kBackupStamp && name[name.size() - kBackupStamp] == '.' &&
      allDigits(name.substr(name.size() - kBackupStamp + 1))) {
    return name.substr(0, name.size() - kBackupStamp);
  }
  return name;
}

// The state of the locks of the folder's files together: Held when any is held,
// None when there is none.
LockState folderLocks(const std::string& folder) {
  LockState state = LockState::None;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 1 + sizeof kLockMark - 1 || name[0] != '.' ||
        name.compare(name.size() - (sizeof kLockMark - 1), sizeof kLockMark - 1, kLockMark) != 0) {
      continue;
    }
    const LockState one = lockState(it->path().string());
    if (one == LockState::Held) return LockState::Held;
    if (one == LockState::Free) state = LockState::Free;
  }
  return state;
}

}  // namespace

size_t removeStaleTemporaryFiles(const std::string& folder, std::chrono::seconds age) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return 0;
  const std::time_t now = std::time(nullptr);
  size_t removed = 0;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!isTemporaryFileName(name)) continue;
    // Only plain files: a link or folder of that name is not one of ours.
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const std::string target = name.substr(1, name.size() - 1 - kTemporaryTail);
    const LockState lock = target == kNoteName
                               ? folderLocks(folder)
                               : lockState(folder + "/." + changedFileOf(target) + kLockMark);
    if (lock == LockState::Held) continue;
    if (lock == LockState::None && now - status.st_mtime <= age.count()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace harbseal
