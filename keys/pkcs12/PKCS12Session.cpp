/*
 * Keeps a login count in place of a card session: logins raise it, logouts lower it, and the
 * destructor takes off one more and logs the sign-out unless a login remains.
 */
#include "keys/pkcs12/PKCS12Session.h"

#include "util/CryptoInit.h"
#include "util/Log.h"

namespace harbseal {

PKCS12Session::~PKCS12Session() {
  if (--loginCount_ <= 0) {
    loginCount_ = 0;
    printLog("登出卡片Corvex.OK");
  }
}

void PKCS12Session::Open(int slotNumber) {
  loginCount_ = 0;
  slotNumber_ = slotNumber;
  initCryptoLibrary();
}

// A count that is zero or was driven below it restarts at 1.
void PKCS12Session::Login(const std::string&) { loginCount_ = loginCount_ <= 0 ? 1 : loginCount_ + 1; }

int PKCS12Session::LoginNoPin() {
  printLog("Login with null password , OK, result: returncode=%x, deviceError=%x", 0u, 0u);
  return 0;
}

void PKCS12Session::Logout(const std::string&) { --loginCount_; }

void PKCS12Session::LogoutNoPin() {}

}  // namespace harbseal
