#pragma once
// The user's own PKCS#12 files for a request whose token is a soft token: the Auth
// file, the Conf file (the Auth file again when the user has one file) and, for the
// signing and verification services, the partner store.
#include <memory>

#include "protocol/Request.h"
#include "keys/pkcs12/PKCS12File.h"

namespace harbseal {

struct UserFiles {
  std::unique_ptr<PKCS12File> auth;
  std::unique_ptr<PKCS12File> conf;  // null when the Auth file serves for both
  std::unique_ptr<PKCS12File> partnerStore;

  PKCS12File& confFile() { return conf ? *conf : *auth; }
};

// Opens the files of the user certificate the token selection chose, with the
// request's "pin" (the partner store with the empty password). Throws an error code
// after its error line.
UserFiles openUserFiles(const Request& request, bool withPartnerStore);

// Opens only the Auth file with the request's "pin" (and the partner store when asked):
// the services that use no decryption key need no Conf file, so one they cannot open
// plays no part there.
UserFiles openAuthFile(const Request& request, bool withPartnerStore = false);

}  // namespace harbseal
