#include "keys/pkcs12/UserFiles.h"

#include <stdexcept>

#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/UserCertificateList.h"
#include "util/ErrorCode.h"

namespace harbseal {
namespace {

// Opens a file; a failure that carries no code (the file is not there) becomes
// `code` with `line`. The verdict on a user's PIN goes to `pinTries`.
std::unique_ptr<PKCS12File> openOrFail(const std::string& path, const std::string& password,
                                       const char* code, const char* line, PinTries* pinTries = nullptr) {
  try {
    return PKCS12File::openPkcs12(path, password, pinTries);
  } catch (const ErrorCode&) {
    throw;
  } catch (const std::exception&) {
    fail(code, line);
  }
}

std::unique_ptr<PKCS12File> selectedEntry(const Request& request) {
  std::unique_ptr<PKCS12File> entry =
      userCertificateEntry(request.slotNumber, request.slotName);
  if (!entry) fail("EM0014", "憑證讀取錯誤");
  return entry;
}

// The partner store of the entry, with the empty password.
std::unique_ptr<PKCS12File> openPartnerStore(const PKCS12File& entry) {
  return openOrFail(entry.partnerStorePath, "", "EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證");
}

}  // namespace

UserFiles openAuthFile(Request& request, bool withPartnerStore) {
  std::unique_ptr<PKCS12File> entry = selectedEntry(request);
  UserFiles files;
  files.auth = openOrFail(entry->path, request.pin, "EM0014", "憑證讀取錯誤", &request.pinTries);
  if (withPartnerStore) files.partnerStore = openPartnerStore(*entry);
  return files;
}

UserFiles openUserFiles(Request& request, bool withPartnerStore) {
  std::unique_ptr<PKCS12File> entry = selectedEntry(request);
  UserFiles files;
  files.auth = openOrFail(entry->path, request.pin, "EM0014", "憑證讀取錯誤", &request.pinTries);
  if (entry->confidentialityPath != entry->path) {
    files.conf = openOrFail(entry->confidentialityPath, request.pin, "EM0014", "加密憑證讀取錯誤", &request.pinTries);
  }
  if (withPartnerStore) files.partnerStore = openPartnerStore(*entry);
  return files;
}

UserFiles openUserFilesForChange(Request& request) {
  std::unique_ptr<PKCS12File> entry = selectedEntry(request);
  UserFiles files;
  files.changeLocks = lockFilesForChange({entry->path, entry->confidentialityPath});
  files.auth = openOrFail(entry->path, request.pin, "EM0014", "憑證讀取錯誤", &request.pinTries);
  if (entry->confidentialityPath != entry->path) {
    files.conf = openOrFail(entry->confidentialityPath, request.pin, "EM0014", "加密憑證讀取錯誤", &request.pinTries);
  }
  return files;
}

void changeUserFilesPassword(UserFiles& files, const std::string& newPassword) {
  if (!files.auth || files.changeLocks.empty()) {
    throw std::logic_error("the user's files are not open for a change");
  }
  for (PKCS12File* file : {files.auth.get(), files.conf.get()}) {
    if (!file) continue;
    file->setPassword(newPassword);
    // The backup keeps the file that opens with the old password; without it the
    // change still goes on, as the user asked for it.
    backupFile(file->path);
    file->save(file->path, "");
  }
}

UserFiles openDecryptionFiles(Request& request) {
  std::unique_ptr<PKCS12File> entry = selectedEntry(request);
  UserFiles files;
  files.auth = openOrFail(entry->path, request.pin, "EM0014", "憑證讀取錯誤", &request.pinTries);
  if (entry->confidentialityPath == entry->path) fail("EM0089", "加密憑證不存在");
  files.conf = openOrFail(entry->confidentialityPath, request.pin, "EM0014", "加密憑證讀取錯誤", &request.pinTries);
  files.partnerStore =
      openOrFail(entry->partnerStorePath, "", "EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證");
  return files;
}

}  // namespace harbseal
