#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace harbseal {
namespace {

constexpr const char kTemporaryMark[] = ".tmp";
constexpr size_t kTemporaryRandomLength = 6;  // the XXXXXX of mkstemp

}  // namespace

std::string writeTemporary(const std::string& path, const std::string& bytes, unsigned mode) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  std::string pattern = (folder.empty() ? std::filesystem::path(".") : folder).string() + "/." +
                        target.filename().string() + kTemporaryMark +
                        std::string(kTemporaryRandomLength, 'X');
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // created with mode 0600
  if (fd < 0) return std::string();
  bool ok = true;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<size_t>(n);
  }
  if (ok && mode != 0600) ok = fchmod(fd, mode) == 0;
  if (ok) ok = fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    const int reason = errno;
    ::unlink(name.data());
    errno = reason;
    return std::string();
  }
  return std::string(name.data());
}

void syncFolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The file a write of `path` lands on: `path`, or the file a symbolic link there
// leads to (all links resolved); "" for a link that leads nowhere.
std::string fileToReplace(const std::string& path, bool& throughLink) {
  struct stat status {};
  throughLink = ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  if (!throughLink) return path;
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

// Writes the replacement and renames it over the file it is for.
bool replaceFile(const std::string& path, const std::string& bytes, mode_t mode, bool keepMode) {
  std::string target;
  std::string temporary = writeReplacement(path, bytes, mode, keepMode, target);
  if (temporary.empty()) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    errno = reason;
    return false;
  }
  syncFolderOf(target);
  return true;
}

}  // namespace

std::string writeReplacement(const std::string& path, const std::string& bytes, unsigned mode, bool keepMode,
                             std::string& target) {
  bool throughLink = false;
  target = fileToReplace(path, throughLink);
  if (target.empty()) return std::string();
  struct stat status {};
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (exists) {
    // A file the user may not write stays as it is, as a direct write would.
    if (::access(target.c_str(), W_OK) != 0) return std::string();
    // A file reached through a link is kept elsewhere or shared on purpose: its
    // mode stays, and so do its owner and group below.
    if (keepMode || throughLink) mode = status.st_mode & 07777;
  }
  std::string temporary = writeTemporary(target, bytes, mode);
  if (temporary.empty() || !throughLink || !exists) return temporary;
  struct stat written {};
  const bool sameOwner = ::stat(temporary.c_str(), &written) == 0 && written.st_uid == status.st_uid &&
                         written.st_gid == status.st_gid;
  // A replacement that would take the file from its owner is refused instead.
  if (!sameOwner && (::chown(temporary.c_str(), status.st_uid, status.st_gid) != 0 ||
                     ::chmod(temporary.c_str(), mode) != 0)) {
    const int reason = errno;
    ::unlink(temporary.c_str());
    errno = reason;
    return std::string();
  }
  return temporary;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned newFileMode) {
  return replaceFile(path, bytes, static_cast<mode_t>(newFileMode), true);
}

bool writePrivateFileAtomically(const std::string& path, const std::string& bytes) {
  return replaceFile(path, bytes, 0600, false);
}

bool makePrivateFolders(const std::string& folder) {
  for (std::string::size_type slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isTemporaryFileName(const std::string& fileName) {
  const size_t markLength = sizeof kTemporaryMark - 1;
  const size_t tail = markLength + kTemporaryRandomLength;
  // "." + the target's name (at least one character) + ".tmp" + six characters.
  if (fileName.size() < 2 + tail || fileName[0] != '.') return false;
  return fileName.compare(fileName.size() - tail, markLength, kTemporaryMark) == 0;
}

bool createFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temporary = writeTemporary(path, bytes, 0600);
  if (temporary.empty()) return false;
  // link() fails when the target exists, so a file put there meanwhile is kept.
  bool ok = ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (ok) syncFolderOf(path);
  return ok;
}

}  // namespace harbseal
