/*
 * Acts as a card session with no module behind it: a first login throws through fail, as does
 * opening any slot but -1, and loginCount_ ties Open, Login, Logout and the destructor together.
 */
#include "token/UnavailableCardSession.h"

#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {
// The token library's codes for a module that failed to load, and for no module.
constexpr unsigned kLoadFailed = 0xDA000006;  // CKR_FUNCTION_FAILED, marked
constexpr unsigned kNoModule = 0xDA000190;
}  // namespace

UnavailableCardSession::~UnavailableCardSession() {
  if (--loginCount_ <= 0) {
    loginCount_ = 0;
    printLog("登出卡片Corvex.OK");
  }
}

void UnavailableCardSession::Open(int slotNumber) {
  slotNumber_ = slotNumber;
  loginCount_ = 0;
  // The slot and the zero count are already stored when fail throws.
  if (slotNumber != -1) fail("ES0008", "讀取 CORVEXIA LIB 失敗, Error Code=%X", kLoadFailed);
}

int UnavailableCardSession::Login(const std::string&) {
  // An open login only raises the count; the comma then yields 0.
  if (loginCount_ > 0) return ++loginCount_, 0;
  fail("EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:%x", kNoModule);
}

int UnavailableCardSession::LoginNoPin() {
  printLog("Login with null password , OK, result: returncode=%x, deviceError=%x", kNoModule, 0u);
  return static_cast<int>(kNoModule);
}

void UnavailableCardSession::Logout(const std::string&) { --loginCount_; }

void UnavailableCardSession::LogoutNoPin() {}

}  // namespace harbseal
