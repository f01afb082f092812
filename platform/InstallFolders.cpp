/*
 * Turns the running executable's path into its data folder; an unreadable link gives an empty
 * path, which the later steps pass on as empty.
 */
#include "platform/InstallFolders.h"

#include <filesystem>
#include <system_error>

namespace harbseal {

std::string executablePath() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

std::string installedDataFolder(const std::string& executable) {
  if (executable.empty()) return std::string();
  // For /opt/x/bin/harbseal the first parent_path gives /opt/x/bin, the second /opt/x.
  std::filesystem::path prefix = std::filesystem::path(executable).parent_path().parent_path();
  return folderPrefix((prefix / "share" / "harbseal").string());
}

std::string buildTreeDataFolder(const std::string& executable) {
  if (executable.empty()) return std::string();
  const std::filesystem::path folder = std::filesystem::path(executable).parent_path();
  std::error_code error;
  // With the error code passed in, a folder that cannot be examined counts as no build tree
  // instead of throwing.
  if (!std::filesystem::is_regular_file(folder / "CMakeCache.txt", error)) return std::string();
  return folderPrefix((folder / "web").string());
}

std::string programDataFolder(const std::string& executable) {
  std::string built = buildTreeDataFolder(executable);
  return built.empty() ? installedDataFolder(executable) : built;
}

std::string folderPrefix(const std::string& folder) {
  // An empty folder stays empty, since adding the slash would name the root.
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + '/';
}

}  // namespace harbseal
