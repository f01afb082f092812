#include "keys/card/MoicaSession.h"

#include <cstring>

#include "keys/card/CardModules.h"
#include "keys/guard/KeyPinAttempt.h"
#include "util/CryptoInit.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

constexpr uint32_t kPinIncorrect = 0xDA0000A0;
constexpr uint32_t kPinLocked = 0xDA0000A4;
constexpr uint32_t kPinLenRange = 0xDA0000A2;
constexpr uint32_t kSlotIdInvalid = 0xDA000003;
constexpr uint32_t kNoModule = 0xDA000190;
constexpr uint32_t kSlotsDoNotFit = 0xDA000150;
constexpr uint32_t kTwoTriesLeft = 0x63C2;
constexpr uint32_t kOneTryLeft = 0x63C1;
// The slots one module may offer.
constexpr size_t kSlotRoom = 10;

// Results after which a module is set up again and its slots asked for once more.
bool lostState(CK_RV result) {
  return result == CKR_CRYPTOKI_NOT_INITIALIZED || result == CKR_DEVICE_REMOVED || result == CKR_TOKEN_NOT_PRESENT;
}

// A module's slot list; the token library's code.
uint32_t moduleSlots(pkcs11::Module& module, std::vector<CK_SLOT_ID>& ids, CK_RV& failed) {
  try {
    std::lock_guard<std::recursive_mutex> use(module.lock());
    ids = module.slots();
  } catch (const pkcs11::TokenFailure& failure) {
    failed = failure.result();
    return markedResult(failure.result());
  }
  failed = CKR_OK;
  return ids.size() > kSlotRoom ? kSlotsDoNotFit : 0;
}

}  // namespace

void failLogin(uint32_t result, uint32_t deviceError, uint32_t tokenFlags) {
  if (result == kPinIncorrect) {
    if (deviceError == kTwoTriesLeft) fail("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", result);
    if (deviceError == kOneTryLeft) fail("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", result);
    // Most modules give no card status word; the token's PIN flags then tell what
    // they know, and nothing known is a wrong PIN with the tries left unknown, not a
    // locked card.
    if (deviceError == 0) {
      if (tokenFlags & CKF_USER_PIN_LOCKED) fail("EM0074", "登入失敗，已鎖卡:%x", result);
      if (tokenFlags & CKF_USER_PIN_FINAL_TRY) fail("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", result);
      if (tokenFlags & CKF_USER_PIN_COUNT_LOW) fail("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", result);
      fail("EH0008", "登入失敗，密碼錯誤，剩餘次數不明:%x", result);
    }
    fail("EM0074", "登入失敗，已鎖卡:%x", result);
  }
  if (result == kPinLocked) fail("EM0074", "已鎖卡:%x", result);
  if (result == kPinLenRange) fail("EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: %x", result);
  fail("EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:%x", result);
}

MoicaSession::MoicaSession(PinTries* pinTries) : pinTries_(pinTries) {}

MoicaSession::~MoicaSession() {
  closeSession();
  loginCount_ = 0;
  // Modules whose tokens went away during the request are set up again now, so that
  // the next request sees their slots as they are.
  for (const auto& module : toSetUp_) setUpAgain(module);
  printLog("登出卡片Corvex.OK");
}

void MoicaSession::Open(int slotNumber) {
  slotNumber_ = slotNumber;
  loginCount_ = 0;
  // The first Open of the request makes sure the modules are loaded; later ones only
  // rebind the slot.
  if (opened_) return;
  opened_ = true;
  const uint32_t result = ensureCardModules();
  // Without the configured module the modules registered with p11-kit may still
  // offer the slot.
  if (result != 0 && slotNumber != -1 && !registeredModuleLoaded()) {
    fail("ES0008", "讀取 CORVEXIA LIB 失敗, Error Code=%X", result);
  }
  initCryptoLibrary();
}

uint32_t MoicaSession::readSlots(std::vector<CardSlot>& slots, bool readAgain) {
  if (readAgain || !slotsRead_) {
    slots_.clear();
    slotsRead_ = false;
    tokenReads_.clear();
    const std::vector<CardModule> modules = loadedCardModules();
    std::vector<CardSlot> all;
    // The configured module's failure is the request's, unless it is not loaded and
    // registered modules are.
    const bool configured = !modules.empty() && modules.front().name.empty();
    if (!configured && (modules.empty() || !registeredModuleLoaded())) return kNoModule;
    for (const CardModule& loaded : modules) {
      std::vector<CK_SLOT_ID> ids;
      CK_RV failed = CKR_OK;
      uint32_t result = moduleSlots(*loaded.module, ids, failed);
      if (result != 0 && lostState(failed) && setUpAgain(loaded.module)) result = moduleSlots(*loaded.module, ids, failed);
      if (result != 0) {
        if (loaded.name.empty()) return result;
        printLog("p11-kit module %s: %s lists no slots: %x", loaded.name.c_str(), loaded.module->path().c_str(), result);
        continue;
      }
      for (CK_SLOT_ID id : ids) all.push_back(CardSlot{loaded.module, id});
    }
    slots_ = std::move(all);
    slotsRead_ = true;
  }
  slots = slots_;
  return 0;
}

uint32_t MoicaSession::slotAt(int position, CardSlot& slot) {
  std::vector<CardSlot> slots;
  const uint32_t result = readSlots(slots);
  if (result != 0) return result;
  if (position < 0 || static_cast<size_t>(position) >= slots.size()) return kSlotIdInvalid;
  slot = slots[static_cast<size_t>(position)];
  selected_ = slot;
  return 0;
}

std::unique_lock<std::recursive_mutex> MoicaSession::useModule(const CardSlot& slot) {
  return std::unique_lock<std::recursive_mutex>(slot.module->lock());
}

TokenRead MoicaSession::tokenRead(const CardSlot& slot) {
  for (const TokenRead& read : tokenReads_)
    if (read.module == slot.module.get() && read.slotId == slot.id) return read;
  TokenRead read;
  read.module = slot.module.get();
  read.slotId = slot.id;
  try {
    auto use = useModule(slot);
    read.info = slot.module->tokenInfo(slot.id);
  } catch (const pkcs11::TokenFailure& failure) {
    read.result = markedResult(failure.result());
    std::memset(&read.info, 0, sizeof read.info);
  }
  tokenReads_.push_back(read);
  return read;
}

uint32_t MoicaSession::tokenFlags() {
  CardSlot slot;
  if (slotAt(slotNumber_, slot) != 0) return 0;
  const TokenRead token = tokenRead(slot);
  return token.result == 0 ? static_cast<uint32_t>(token.info.flags) : 0;
}

void MoicaSession::openSession() {
  use_ = useModule(selected_);
  try {
    session_ = std::make_unique<pkcs11::Session>(selected_.module, selected_.id);
  } catch (...) {
    use_ = std::unique_lock<std::recursive_mutex>();
    throw;
  }
}

void MoicaSession::closeSession() noexcept {
  session_.reset();
  if (use_.owns_lock()) use_.unlock();
  use_ = std::unique_lock<std::recursive_mutex>();
}

void MoicaSession::noteFailure(const pkcs11::TokenFailure& failure, const CardSlot& slot) {
  if (!slot || !failure.tokenGone()) return;
  // An empty reader answers so too: only a token this request saw counts as gone.
  if (failure.result() == CKR_TOKEN_NOT_PRESENT || failure.result() == CKR_SLOT_ID_INVALID) {
    bool seen = false;
    for (const auto& reader : readers_) seen = seen || (reader->slot.module == slot.module && reader->slot.id == slot.id && reader->isReady);
    if (!seen) return;
  }
  for (const auto& module : toSetUp_)
    if (module == slot.module) return;
  toSetUp_.push_back(slot.module);
}

void MoicaSession::Login(const std::string& pin) {
  if (loginCount_ > 0) {
    ++loginCount_;
    return;
  }
  CardSlot slot;
  uint32_t deviceError = 0;
  uint32_t tokenFlagsAfter = 0;
  uint32_t result = slotAt(slotNumber_, slot);
  if (result == 0 && session_) result = markedResult(CKR_SESSION_EXISTS);
  if (result == 0) {
    // Taken before the module's lock: an attempt may wait for others on the same key.
    KeyPinAttempt attempt(cardKeyName(tokenSerialNumber(*this, slot), static_cast<unsigned long>(slot.id)));
    printLog("card token: %s", tokenUri(*this, slot).c_str());
    const TokenRead token = tokenRead(slot);
    const bool pinPad = token.result == 0 && (token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    try {
      openSession();
      if (pinPad) {
        std::shared_ptr<void> notice = pinPadNotice_ ? pinPadNotice_() : nullptr;
        printLog("PIN pad login on slot %u", static_cast<unsigned>(slot.id));
        session_->loginOnPinPad();
      } else {
        session_->login(pin);
      }
    } catch (const pkcs11::TokenFailure& failure) {
      closeSession();
      result = markedResult(failure.result());
      deviceError = static_cast<uint32_t>(failure.pin().deviceError);
      tokenFlagsAfter = static_cast<uint32_t>(failure.pin().tokenFlags);
      noteFailure(failure, slot);
    }
    // A login attempt changes the token's flags (the PIN counters): read them anew.
    forgetTokenReads();
    // Only the card's own verdict on the PIN counts for the guessing throttle.
    if (result == 0) {
      if (pinTries_) pinTries_->accepted();
      attempt.accepted();
    } else if (result == kPinIncorrect || result == kPinLocked) {
      if (pinTries_) pinTries_->refused();
      attempt.refused();
    }
  }
  if (result != 0) failLogin(result, deviceError, tokenFlagsAfter);
  loginCount_ = 1;
}

int MoicaSession::LoginNoPin() {
  CardSlot slot;
  uint32_t result = slotAt(slotNumber_, slot);
  uint32_t deviceError = 0;
  if (result == 0 && session_) result = markedResult(CKR_SESSION_EXISTS);
  if (result == 0) {
    try {
      openSession();
    } catch (const pkcs11::TokenFailure& failure) {
      result = markedResult(failure.result());
      noteFailure(failure, slot);
    }
  }
  printLog("Login with null password , OK, result: returncode=%x, deviceError=%x", result, deviceError);
  return static_cast<int>(result);
}

void MoicaSession::Logout(const std::string&) {
  if (loginCount_-- == 1) closeSession();
}

void MoicaSession::LogoutNoPin() {
  if (loginCount_ <= 0) closeSession();
}

}  // namespace harbseal
