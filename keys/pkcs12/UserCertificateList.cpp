#include "keys/pkcs12/UserCertificateList.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "platform/AtomicFile.h"
#include "util/JsonText.h"
#include "util/Log.h"

namespace harbseal {
namespace {

namespace fs = std::filesystem;

std::mutex gListMutex;
std::vector<UserCertificateEntry> gList;

bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Sub-folders in name order, as the Windows listing gives them; a folder that
// cannot be listed throws. A temporary file left by a killed writer is passed over.
std::vector<fs::directory_entry> listSubFolders(const std::string& folder, bool& followsLinks) {
  std::vector<fs::directory_entry> entries;
  followsLinks = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (isTemporaryFileName(entry.path().filename().string())) continue;
    std::error_code ignored;
    followsLinks = followsLinks || entry.is_symlink(ignored);
    if (entry.is_directory(ignored)) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// The last listing of each certificate folder with the folder's version when it was
// listed; guarded by gListMutex. Every request rebuilds the user list, and most find
// the folders as they were: one stat of the folder then replaces the listing. A
// folder changed within the settle time is listed again next time (file times move
// in clock ticks, so a change in the same tick would keep the version), and one
// with a symbolic link in it is always listed (its target can change unseen).
struct FolderListing {
  FileVersion version;
  std::vector<fs::directory_entry> subFolders;
};
std::map<std::string, FolderListing> gFolderListings;

std::vector<fs::directory_entry> subFolders(const std::string& folder) {
  struct stat status {};
  const bool versioned = ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  const FileVersion version = versioned ? FileVersion::of(status) : FileVersion{};
  auto known = gFolderListings.find(folder);
  if (versioned && known != gFolderListings.end() && known->second.version == version) {
    return known->second.subFolders;
  }
  if (known != gFolderListings.end()) gFolderListings.erase(known);
  bool followsLinks = false;
  FolderListing listing{version, listSubFolders(folder, followsLinks)};
  if (versioned && !followsLinks && version.settled(PKCS12Cache::kSettleTime)) {
    gFolderListings.insert_or_assign(folder, listing);
  }
  return std::move(listing.subFolders);
}

// Rebuilds gList; the caller holds gListMutex. A failure leaves the entries built
// so far.
void loadUserCertificates(const Settings& settings) {
  gList.clear();
  std::vector<std::string> folders = findCertificateFolders(settings);
  printLog("讀取軟體憑證位置數量: %d", static_cast<int>(folders.size()));
  for (const std::string& folder : folders) {
    printLog("讀取軟體憑證位置: %s", folder.c_str());
    for (const fs::directory_entry& entry : subFolders(folder)) {
      const std::string base = entry.path().string();
      const std::string name = entry.path().filename().string();
      std::string authPath = base + "/Auth_" + name + ".pfx";
      std::string confPath = base + "/Conf_" + name + ".pfx";
      if (!exists(authPath)) {
        authPath = base + "/" + name + ".pfx";
        if (!exists(authPath)) continue;
      }
      if (!exists(confPath)) confPath = authPath;
      UserCertificateEntry listed{name, authPath, confPath, partnerStorePathOf(folder)};
      printLog("Read User Cert. Path:  %s", authPath.c_str());
      printLog("Read Parnter Cert. Path:  %s", listed.partnerStorePath.c_str());
      if (!exists(listed.partnerStorePath)) {
        ensurePartnerStore(listed.partnerStorePath, SearchLines::Log);
      }
      gList.push_back(std::move(listed));
    }
  }
}

int findByName(const std::string& name) {
  for (size_t i = 0; i < gList.size(); ++i) {
    if (gList[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int selectUserCertificate(const Settings& settings, const std::string& name) {
  std::lock_guard<std::mutex> lock(gListMutex);
  loadUserCertificates(settings);
  return findByName(name);
}

std::optional<UserCertificateEntry> userCertificateEntry(int position, const std::string& name) {
  std::lock_guard<std::mutex> lock(gListMutex);
  if (position < 0 || position >= static_cast<int>(gList.size()) || gList[position].name != name) {
    position = findByName(name);
  }
  if (position < 0) return std::nullopt;
  return gList[position];
}

std::vector<std::string> userCertificateNames(const Settings& settings) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(gListMutex);
    loadUserCertificates(settings);
    for (const UserCertificateEntry& entry : gList) names.push_back(entry.name);
  }
  printLog("產生檔案清單: \n%s", fileListText(names).c_str());
  return names;
}

std::string fileListText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ",\n";
    text += "{";
    appendJsonMember(text, "filename", names[i]);
    text += "}";
  }
  text += "]";
  return text;
}

}  // namespace harbseal
