#include "keys/pkcs12/UserFiles.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "keys/pkcs12/UserCertificateList.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// Opens a file; a failure that carries no code (the file is not there) becomes
// `code` with its lines and then `line`. The verdict on a user's PIN goes to `pinTries`.
std::unique_ptr<PKCS12File> openOrFail(const std::string& path, const std::string& password,
                                       const char* code, const char* line, PinTries* pinTries = nullptr) {
  try {
    return PKCS12File::openPkcs12(path, password, pinTries);
  } catch (const ErrorCode& failure) {
    if (failure.hasCode()) throw;
    failAfter(failure.lines(), code, line);
  } catch (const std::exception&) {
    fail(code, line);
  }
}

// Finishes a password change of the entry's files that a killed process left half
// done, so that both files open with the same password again.
void finishInterruptedChange(const UserCertificateEntry& entry) {
  const std::string folder = std::filesystem::path(entry.path).parent_path().string();
  if (folder.empty() || !hasInterruptedReplacement(folder)) return;
  std::vector<std::string> files = interruptedReplacementFiles(folder);
  files.push_back(entry.path);
  files.push_back(entry.confidentialityPath);
  std::vector<std::unique_ptr<FileChangeLock>> locks = lockFilesForChange(files);
  for (const std::string& path : finishInterruptedReplacement(folder)) {
    PKCS12Cache::instance().forget(path);
    printLog("Finished an interrupted save: %s", path.c_str());
  }
}

UserCertificateEntry selectedEntry(const SelectedUser& user) {
  std::optional<UserCertificateEntry> entry = userCertificateEntry(user.position, user.name);
  if (!entry) fail("EM0014", "憑證讀取錯誤");
  finishInterruptedChange(*entry);
  return *entry;
}

// A partner store that cannot be opened: its own line first, then the lines of the
// failed opening.
[[noreturn]] void missingPartnerStore(const std::vector<std::string>& opening) {
  std::vector<std::string> lines{reportMessage("交易夥伴憑證不存在或無合法的交易夥伴憑證")};
  lines.insert(lines.end(), opening.begin(), opening.end());
  throw ErrorCode("EM0020", std::move(lines));
}

// The partner store of the entry, with the empty password. A store that is not there
// answers "EM0020" with its line first and then the lines of the failed opening, as
// every service answers a missing partner store.
std::unique_ptr<PKCS12File> openPartnerStore(const UserCertificateEntry& entry) {
  try {
    return PKCS12File::openPkcs12(entry.partnerStorePath, "");
  } catch (const ErrorCode& failure) {
    if (failure.hasCode()) throw;
    missingPartnerStore(failure.lines());
  } catch (const std::exception&) {
    missingPartnerStore({});
  }
}

}  // namespace

UserFiles openAuthFile(const SelectedUser& user, const std::string& pin, PinTries* pinTries, bool withPartnerStore) {
  const UserCertificateEntry entry = selectedEntry(user);
  UserFiles files;
  files.auth = openOrFail(entry.path, pin, "EM0014", "憑證讀取錯誤", pinTries);
  if (withPartnerStore) files.partnerStore = openPartnerStore(entry);
  return files;
}

UserFiles openUserFiles(const SelectedUser& user, const std::string& pin, PinTries* pinTries, bool withPartnerStore) {
  const UserCertificateEntry entry = selectedEntry(user);
  UserFiles files;
  files.auth = openOrFail(entry.path, pin, "EM0014", "憑證讀取錯誤", pinTries);
  if (entry.confidentialityPath != entry.path) {
    files.conf = openOrFail(entry.confidentialityPath, pin, "EM0014", "加密憑證讀取錯誤", pinTries);
  }
  if (withPartnerStore) files.partnerStore = openPartnerStore(entry);
  return files;
}

UserFiles openUserFilesForChange(const SelectedUser& user, const std::string& pin, PinTries* pinTries) {
  const UserCertificateEntry entry = selectedEntry(user);
  UserFiles files;
  files.changeLocks = lockFilesForChange({entry.path, entry.confidentialityPath});
  files.auth = openOrFail(entry.path, pin, "EM0014", "憑證讀取錯誤", pinTries);
  if (entry.confidentialityPath != entry.path) {
    files.conf = openOrFail(entry.confidentialityPath, pin, "EM0014", "加密憑證讀取錯誤", pinTries);
  }
  return files;
}

void changeUserFilesPassword(UserFiles& files, const std::string& newPassword, unsigned backupsKept,
                             const ReplaceStepObserver& observer) {
  if (!files.auth || files.changeLocks.empty()) {
    throw std::logic_error("the user's files are not open for a change");
  }
  std::vector<FileReplacement> replacements;
  for (PKCS12File* file : {files.auth.get(), files.conf.get()}) {
    if (!file) continue;
    file->setPassword(newPassword);
    // The backup keeps the file that opens with the old password; without it the
    // change still goes on, as the user asked for it.
    backupFile(file->path, backupsKept);
    replacements.push_back({file->path, file->encode("")});
  }
  // Both files or neither: a user whose two files had different passwords could
  // open neither of them with one password.
  const std::string failed = replaceFilesTogether(replacements, observer);
  if (!failed.empty()) failUnwritable(failed, errno);
  for (const FileReplacement& replaced : replacements) {
    PKCS12Cache::instance().forget(replaced.path);
    printLog("P12存回存成功:%s", replaced.path.c_str());
  }
}

UserFiles openDecryptionFiles(const SelectedUser& user, const std::string& pin, PinTries* pinTries) {
  const UserCertificateEntry entry = selectedEntry(user);
  UserFiles files;
  files.auth = openOrFail(entry.path, pin, "EM0014", "憑證讀取錯誤", pinTries);
  if (entry.confidentialityPath == entry.path) fail("EM0089", "加密憑證不存在");
  files.conf = openOrFail(entry.confidentialityPath, pin, "EM0014", "加密憑證讀取錯誤", pinTries);
  files.partnerStore = openPartnerStore(entry);
  return files;
}

}  // namespace harbseal
