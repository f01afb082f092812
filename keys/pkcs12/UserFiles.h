#pragma once
// The user's own PKCS#12 files for a request whose token is a soft token: the Auth
// file, the Conf file (the Auth file again when the user has one file) and, for the
// signing and verification services, the partner store.
#include <memory>
#include <string>
#include <vector>

#include "keys/guard/PinOutcome.h"
#include "keys/pkcs12/PKCS12File.h"
#include "platform/FileChangeLock.h"
#include "platform/FileSetReplace.h"

namespace harbseal {

struct UserFiles {
  // Held from before the files are opened for a change until they are released
  // (declared first, so released last).
  std::vector<std::unique_ptr<FileChangeLock>> changeLocks;
  std::unique_ptr<PKCS12File> auth;
  std::unique_ptr<PKCS12File> conf;  // null when the Auth file serves for both
  std::unique_ptr<PKCS12File> partnerStore;

  PKCS12File& confFile() { return conf ? *conf : *auth; }
};

// The user certificate the token selection chose: its position in the user
// certificate list and its name.
struct SelectedUser {
  int position = -1;
  std::string name;
};

// Opens the files of the selected user certificate with the user's PIN (the partner
// store with the empty password); the files' verdict on the PIN goes to `pinTries`
// when given. Throws an error code after its error line.
UserFiles openUserFiles(const SelectedUser& user, const std::string& pin, PinTries* pinTries, bool withPartnerStore);

// Opens the Auth and Conf files for a change of their password: the change locks of
// both files are taken before they are opened and kept with them.
UserFiles openUserFilesForChange(const SelectedUser& user, const std::string& pin, PinTries* pinTries);

// Gives the opened Auth file and the Conf file (when there is one) the new password:
// each file is backed up beside itself, keeping its newest `backupsKept` backups (a
// failed backup does not stop the change), then both are rewritten together, so that
// either both or neither has the new password (a kill in between is finished at the
// next opening of the user's files). The files must have been opened for a change.
// Throws the codes of the save; `observer` sees each step of the rewrite.
void changeUserFilesPassword(UserFiles& files, const std::string& newPassword, unsigned backupsKept,
                             const ReplaceStepObserver& observer = {});

// Opens the files of a service that decrypts for the user: the Auth file, then
// (refusing a user with one file, "EM0089") the Conf file, then the partner store.
UserFiles openDecryptionFiles(const SelectedUser& user, const std::string& pin, PinTries* pinTries);

// Opens only the Auth file with the user's PIN (and the partner store when asked): the
// services that use no decryption key need no Conf file, so one they cannot open plays
// no part there.
UserFiles openAuthFile(const SelectedUser& user, const std::string& pin, PinTries* pinTries,
                       bool withPartnerStore = false);

}  // namespace harbseal
