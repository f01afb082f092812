/*
 * Finds the folders that may hold the user's certificate files, puts the partner store TP.pfx in
 * place when it is missing, and makes and prunes dated backups. Folder paths come from the
 * settings or the environment and are built without looking at the disk. A backup's name carries
 * its time and number, and that name alone decides its age when old ones are removed.
 * tidyCertificateFolders() goes over the same folders, finishes interrupted replacements and then
 * removes stale temporary files.
 */
#include "keys/pkcs12/CertificateFolders.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/FileChangeLock.h"
#include "platform/FileSetReplace.h"
#include "platform/StaleTemporaryFiles.h"
#include "platform/TrustedFile.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

bool readWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

// A configured value replaces the environment altogether: "/a;;/b" gives /a and /b, and an empty
// value gives no folder at all rather than falling back to HOME.
std::vector<std::string> applicationDataFolders(const std::optional<std::string>& configured) {
  std::vector<std::string> folders;
  if (configured) {
    std::stringstream stream(*configured);
    std::string folder;
    while (std::getline(stream, folder, ';')) {
      if (!folder.empty()) folders.push_back(folder);
    }
    return folders;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over for HOME, as it would depend on the working directory.
  if (xdg && xdg[0] == '/') {
    folders.emplace_back(xdg);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(std::string(home) + "/.local/share");
  }
  return folders;
}

std::vector<std::string> findCertificateFolders(const Settings& settings, const std::string& subPath,
                                                const std::string& fileName) {
  printLog("linux ");
  std::vector<std::string> result;
  for (std::string folder : applicationDataFolders(settings.applicationDataFolders)) {
    if (folder.back() != '/') folder += '/';
    folder += "quellmar/";
    if (!subPath.empty()) folder += subPath + "/";
    folder += fileName;
    result.push_back(folder);
  }
  return result;
}

std::string partnerStorePathOf(const std::string& certificateFolder) {
  return certificateFolder + "/TP.pfx";
}

// Looks for TP.pfx in the working directory and then in its parent, and copies the first one that
// passes untrustedFileReason(). An existing store is left as it is, and `lines` changes only the
// wording of the log.
void ensurePartnerStore(const std::string& partnerStorePath, SearchLines lines) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (fs::exists(partnerStorePath, ignored)) return;
  printLog("Parnter Cert. Not Exist, Copy TP Cert. : %s", partnerStorePath.c_str());

  const std::string here = "TP.pfx";
  const std::string parent = "../TP.pfx";
  std::string source;
  if (lines == SearchLines::Log) printLog("Try TP.pfx file:");
  else printLog("try :%s", here.c_str());
  // A copy that another user could have planted would become this user's trust list.
  auto usable = [&](const std::string& path) {
    if (!fs::is_regular_file(path, ignored)) return false;
    std::string reason = untrustedFileReason(path);
    if (reason.empty()) return true;
    printLog("Skipped %s: %s", fs::absolute(path, ignored).string().c_str(), reason.c_str());
    return false;
  };
  if (usable(here)) {
    source = here;
  } else {
    if (lines == SearchLines::Log) {
      printLog("Try next TP.pfx file:");
    } else {
      printLog("file open error, try next:%s", here.c_str());
      printLog("try :%s", parent.c_str());
    }
    if (usable(parent)) source = parent;
  }
  if (source.empty()) {
    fail("EM0020", "Can't Find TP.pfx : %s", fs::absolute(parent, ignored).string().c_str());
  }
  printLog("Start Copy TP Cert.: %s --> %s", source.c_str(), partnerStorePath.c_str());
  // A copy that cannot be made leaves the store missing; opening it reports that.
  std::string bytes;
  if (readWholeFile(source, bytes)) createFileAtomically(partnerStorePath, bytes);
}

std::string backupPath(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32] = {0};
  // These 14 digits are what backupOrder() reads back, so a change of format must be made in both.
  // They also sort as text in order of time.
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  std::string result = path + "." + stamp;
  printLog("計算備份位置:%s ", result.c_str());
  return result;
}

bool copyFile(const std::string& from, const std::string& to) {
  printLog("檔案備份:%s --> %s", from.c_str(), to.c_str());
  std::string bytes;
  if (!readWholeFile(from, bytes)) return false;
  return writeFileAtomically(to, bytes);
}

namespace {

// Copies the file under a backup name not taken yet; "" when no copy could be made.
std::string copyToNewBackup(const std::string& path) {
  const std::string base = backupPath(path);
  std::string bytes;
  if (!readWholeFile(path, bytes)) {
    printLog("檔案備份:%s --> %s", path.c_str(), base.c_str());
    return std::string();
  }
  // Bounded, so a folder that refuses every name cannot keep the change waiting.
  constexpr int kMaxNames = 1000;
  for (int n = 1; n <= kMaxNames; ++n) {
    // The first name has no number and the next ends in _2, which is why backupOrder() counts a
    // bare stamp as 1.
    const std::string candidate = n == 1 ? base : base + "_" + std::to_string(n);
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as taken. A lookup that
    // fails for another reason is not not_found either and moves on to the next name.
    if (std::filesystem::symlink_status(candidate, ignored).type() !=
        std::filesystem::file_type::not_found) {
      continue;
    }
    printLog("檔案備份:%s --> %s", path.c_str(), candidate.c_str());
    if (createFileAtomically(candidate, bytes)) return candidate;
    // Taken between the test and the link: try the next name; anything else ends it.
    if (std::filesystem::symlink_status(candidate, ignored).type() ==
        std::filesystem::file_type::not_found) {
      return std::string();
    }
  }
  return std::string();
}

// The stamp and number of a backup name of `fileName` ("NAME.YYYYMMDDHHMMSS" and
// "NAME.YYYYMMDDHHMMSS_N"); nullopt for any other name.
std::optional<std::pair<std::string, unsigned long>> backupOrder(const std::string& name,
                                                                 const std::string& fileName) {
  constexpr size_t kStampLength = 14;
  // The length test comes first: it keeps the index and both substr calls below within the name.
  if (name.size() < fileName.size() + 1 + kStampLength || name.compare(0, fileName.size(), fileName) != 0 ||
      name[fileName.size()] != '.') {
    return std::nullopt;
  }
  const std::string stamp = name.substr(fileName.size() + 1, kStampLength);
  const std::string rest = name.substr(fileName.size() + 1 + kStampLength);
  auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(stamp)) return std::nullopt;
  if (rest.empty()) return std::make_pair(stamp, 1UL);
  // At most nine digits may follow the underscore, so std::stoul cannot overflow even where
  // unsigned long has 32 bits.
  if (rest[0] != '_' || !digits(rest.substr(1)) || rest.size() > 10) return std::nullopt;
  // Kept as a number, so _10 sorts after _2.
  return std::make_pair(stamp, std::stoul(rest.substr(1)));
}

}  // namespace

std::vector<std::string> backupsOf(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string fileName = file.filename().string();
  std::vector<std::pair<std::pair<std::string, unsigned long>, std::string>> found;
  std::error_code error;
  // A folder that is missing or cannot be read sets `error` and gives an empty list, not an
  // exception; an error midway ends the walk with what was found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    const std::string name = it->path().filename().string();
    if (auto order = backupOrder(name, fileName)) {
      // The path keeps the form the caller used, a bare name for a bare name, because backupFile()
      // compares it with the copy it just made.
      found.emplace_back(*order, file.parent_path().empty() ? name : (folder / name).string());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> backups;
  for (auto& entry : found) backups.push_back(std::move(entry.second));
  return backups;
}

std::string backupFile(const std::string& path, unsigned kept) {
  std::string made;
  if (kept > 0) made = copyToNewBackup(path);
  // Each change made one; without a bound a folder fills with them.
  std::vector<std::string> backups = backupsOf(path);
  // The list is oldest first: five backups with `kept` at 3 lose the first two. Adding to i rather
  // than subtracting from size() keeps the unsigned arithmetic from wrapping when there are fewer
  // than `kept`; with 0 none is spared.
  for (size_t i = 0; i + kept < backups.size(); ++i) {
    // After the clock was set back the new copy can sort among the oldest, and it must outlive its
    // own change.
    if (backups[i] == made) continue;
    if (::unlink(backups[i].c_str()) == 0) printLog("Removed an old backup: %s", backups[i].c_str());
  }
  return made;
}

void tidyCertificateFolders(const Settings& settings) {
  namespace fs = std::filesystem;
  for (const std::string& certificateFolder : findCertificateFolders(settings)) {
    // The folder and its direct subfolders, no deeper. The list is complete before cleaning
    // starts, so no folder is changed while it is being walked.
    std::vector<std::string> folders{certificateFolder};
    std::error_code error;
    for (fs::directory_iterator it(certificateFolder, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) folders.push_back(it->path().string());
    }
    for (const std::string& folder : folders) {
      // The temporary files a half-done replacement names are the new contents of
      // its files: the replacement is finished before anything is removed.
      // Under the locks of the files it names: another agent's save still under way
      // is waited for, not finished or taken back under its feet.
      if (hasInterruptedReplacement(folder)) {
        // Held in a named variable so the locks last until the end of this block, past the finish.
        const auto locks = lockFilesForChange(interruptedReplacementFiles(folder));
        for (const std::string& path : finishInterruptedReplacement(folder)) {
          printLog("Finished an interrupted save: %s", path.c_str());
        }
      }
      if (size_t removed = removeStaleTemporaryFiles(folder)) {
        printLog("Removed %zu stale temporary files from %s", removed, folder.c_str());
      }
    }
  }
}

}  // namespace harbseal
