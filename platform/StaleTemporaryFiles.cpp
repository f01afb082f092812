#include "platform/StaleTemporaryFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/AtomicFile.h"

namespace harbseal {

size_t removeStaleTemporaryFiles(const std::string& folder, std::chrono::seconds age) {
  namespace fs = std::filesystem;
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
    if (now - status.st_mtime <= age.count()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace harbseal
