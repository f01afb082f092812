#include "keys/card/MoicaSession.h"

#include <cstring>

#include "keys/card/ModuleContext.h"
#include "keys/card/ReaderList.h"
#include "protocol/KeyPinAttempt.h"
#include "util/CryptoInit.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

constexpr uint32_t kPinIncorrect = 0xDA0000A0;
constexpr uint32_t kPinLocked = 0xDA0000A4;
constexpr uint32_t kSlotIdInvalid = 0xDA000003;
constexpr uint32_t kTwoTriesLeft = 0x63C2;
constexpr uint32_t kOneTryLeft = 0x63C1;

}  // namespace

uint32_t slotIdAt(int position, uint32_t& slotId) {
  ModuleContext& context = moduleContext();
  std::vector<ModuleSlot> slots;
  uint32_t result = moduleSlotIds(context, slots);
  if (result != 0) return result;
  if (position < 0 || static_cast<size_t>(position) >= slots.size()) return kSlotIdInvalid;
  slotId = slots[position].id;
  context.selected = slots[position];
  return 0;
}

void failLogin(uint32_t result, uint32_t deviceError, uint32_t tokenFlags) {
  if (result == kPinIncorrect) {
    if (deviceError == kTwoTriesLeft) fail("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", result);
    if (deviceError == kOneTryLeft) fail("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", result);
    // Most modules give no card status word; the token's PIN flags then tell what
    // they know, and nothing known is a wrong PIN with the tries left unknown, not a
    // locked card.
    if (deviceError == 0) {
      if (tokenFlags & CORVEXIA_USER_PIN_LOCKED) fail("EM0074", "登入失敗，已鎖卡:%x", result);
      if (tokenFlags & CORVEXIA_USER_PIN_FINAL_TRY) {
        fail("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", result);
      }
      if (tokenFlags & CORVEXIA_USER_PIN_COUNT_LOW) {
        fail("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", result);
      }
      fail("EH0008", "登入失敗，密碼錯誤，剩餘次數不明:%x", result);
    }
    fail("EM0074", "登入失敗，已鎖卡:%x", result);
  }
  if (result == kPinLocked) fail("EM0074", "已鎖卡:%x", result);
  if (result == CORVEXIA_PIN_LEN_RANGE) fail("EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: %x", result);
  fail("EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:%x", result);
}

MoicaSession::MoicaSession(PinTries* pinTries) : pinTries_(pinTries) {}

MoicaSession::~MoicaSession() {
  if (--loginCount_ <= 0) {
    // Whatever this request left open on the card is closed; a session that never
    // used the card has nothing to close (and holds no lock to touch the module).
    if (cardLock_.owns_lock()) LogoutToken(&selectedLibrary(moduleContext()));
    loginCount_ = 0;
    printLog("登出卡片Corvex.OK");
  }
}

void MoicaSession::Open(int slotNumber) {
  slotNumber_ = slotNumber;
  loginCount_ = 0;
  // The first Open of the request takes the card lock and makes sure the module is
  // loaded; later ones only rebind the slot.
  if (cardLock_.owns_lock()) return;
  cardLock_ = acquireCardLock();
  ModuleContext& context = moduleContext();
  beginModuleRequest(context);
  const uint32_t result = ensureModuleLoaded(context);
  // Without the configured module the modules registered with p11-kit may still
  // offer the slot.
  if (result != 0 && slotNumber != -1 && !registeredModuleLoaded(context)) {
    fail("ES0008", "讀取 CORVEXIA LIB 失敗, Error Code=%X", result);
  }
  initCryptoLibrary();
}

void MoicaSession::Login(const std::string& pin) {
  if (loginCount_ > 0) {
    ++loginCount_;
    return;
  }
  uint32_t slotId = 0;
  uint32_t deviceError = 0;
  uint32_t result = slotIdAt(slotNumber_, slotId);
  if (result == 0) {
    PKCS11& library = selectedLibrary(moduleContext());
    KeyPinAttempt attempt(cardKeyName(tokenSerialNumber(library, slotId), slotId));
    printLog("card token: %s", tokenUri(moduleContext().selected).c_str());
    const TokenRead token = tokenRead(moduleContext(), library, slotId);
    if (token.result == 0 && (token.info.flags & CORVEXIA_PROTECTED_AUTHENTICATION_PATH)) {
      std::shared_ptr<void> notice = pinPadNotice_ ? pinPadNotice_() : nullptr;
      printLog("PIN pad login on slot %u", slotId);
      result = LoginTokenPinPad(&library, slotId, &deviceError);
    } else {
      result = LoginToken(&library, slotId, pin.c_str(), &deviceError);
    }
    // A login attempt changes the token's flags (the PIN counters): read them anew.
    forgetTokenReads(moduleContext());
    noteModuleResult(moduleContext(), result);
    // Only the card's own verdict on the PIN counts for the guessing throttle.
    if (result == 0) {
      if (pinTries_) pinTries_->accepted();
      attempt.accepted();
    } else if (result == kPinIncorrect || result == kPinLocked) {
      if (pinTries_) pinTries_->refused();
      attempt.refused();
    }
  }
  uint32_t tokenFlags = 0;
  if (result == kPinIncorrect && GetTokenFlags(&selectedLibrary(moduleContext()), slotId, &tokenFlags) != 0) {
    tokenFlags = 0;
  }
  if (result != 0) failLogin(result, deviceError, tokenFlags);
  loginCount_ = 1;
}

uint32_t MoicaSession::tokenFlags() {
  uint32_t slotId = 0;
  if (slotIdAt(slotNumber_, slotId) != 0) return 0;
  const TokenRead token = tokenRead(moduleContext(), selectedLibrary(moduleContext()), slotId);
  return token.result == 0 ? static_cast<uint32_t>(token.info.flags) : 0;
}

int MoicaSession::LoginNoPin() {
  uint32_t slotId = 0;
  uint32_t deviceError = 0;
  uint32_t result = slotIdAt(slotNumber_, slotId);
  if (result == 0) result = LoginToken(&selectedLibrary(moduleContext()), slotId, nullptr, &deviceError);
  printLog("Login with null password , OK, result: returncode=%x, deviceError=%x", result, deviceError);
  return static_cast<int>(result);
}

void MoicaSession::Logout(const std::string&) {
  if (loginCount_-- == 1) LogoutToken(&selectedLibrary(moduleContext()));
}

void MoicaSession::LogoutNoPin() { LogoutToken(&selectedLibrary(moduleContext())); }

}  // namespace harbseal
