#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace harbseal {
namespace {

// Writes the bytes to a new temporary file beside `path`; returns its name, or ""
// when it could not be written completely.
std::string writeTemporary(const std::string& path, const std::string& bytes, mode_t mode) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  std::string pattern = (folder.empty() ? std::filesystem::path(".") : folder).string() + "/." +
                        target.filename().string() + ".tmpXXXXXX";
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
    ::unlink(name.data());
    return std::string();
  }
  return std::string(name.data());
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned newFileMode) {
  mode_t mode = static_cast<mode_t>(newFileMode);
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    // A file the user may not write stays as it is, as a direct write would.
    if (::access(path.c_str(), W_OK) != 0) return false;
    mode = status.st_mode & 07777;
  }
  std::string temporary = writeTemporary(path, bytes, mode);
  if (temporary.empty()) return false;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool createFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temporary = writeTemporary(path, bytes, 0600);
  if (temporary.empty()) return false;
  // link() fails when the target exists, so a file put there meanwhile is kept.
  bool ok = ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  return ok;
}

}  // namespace harbseal
