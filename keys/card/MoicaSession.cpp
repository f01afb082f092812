#include "keys/card/MoicaSession.h"

#include <cstring>

#include "keys/card/ModuleContext.h"
#include "keys/card/ModuleSearch.h"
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

unsigned handleText(const void* handle) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

std::string fileName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the module's library description once per process.
uint32_t readModuleDescription(ModuleContext& context) {
  char description[43] = {};
  uint32_t length = 33;
  uint32_t result = GetLibraryDesc(&context.library, description, &length);
  const char* text = description;
  // Leading NUL bytes are not part of the description.
  while (length > 0 && *text == '\0' && text < description + sizeof description - 1) {
    ++text;
    --length;
  }
  if (result == 0) appendModuleDescription(std::string(text, strnlen(text, length)));
  printLog("讀取Corvexia, 動能聯結:%x,:%s....OK", result, text);
  return result;
}

}  // namespace

uint32_t slotIdAt(int position, uint32_t& slotId) {
  std::vector<uint32_t> slots;
  uint32_t result = moduleSlotIds(moduleContext(), slots);
  if (result != 0) return result;
  if (position < 0 || static_cast<size_t>(position) >= slots.size()) return kSlotIdInvalid;
  slotId = slots[position];
  return 0;
}

void failLogin(uint32_t result, uint32_t deviceError) {
  if (result == kPinIncorrect) {
    if (deviceError == kTwoTriesLeft) fail("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", result);
    if (deviceError == kOneTryLeft) fail("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", result);
    fail("EM0074", "登入失敗，已鎖卡:%x", result);
  }
  if (result == kPinLocked) fail("EM0074", "已鎖卡:%x", result);
  if (result == CORVEXIA_PIN_LEN_RANGE) fail("EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: %x", result);
  fail("EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:%x", result);
}

MoicaSession::MoicaSession(PinTries* pinTries) : cardLock_(acquireCardLock()), pinTries_(pinTries) {}

MoicaSession::~MoicaSession() {
  ModuleContext& context = moduleContext();
  if (--loginCount_ <= 0) {
    LogoutToken(&context.library);
    loginCount_ = 0;
    printLog("登出卡片Corvex.OK");
  }
  if (--context.loadCount <= 0) {
    CloseLibrary(&context.library);
    forgetSlotIds(context);
    printLog("卸載Corvex程式庫:opened=%x, %x, %s....OK, ", static_cast<unsigned>(context.loadCount),
             static_cast<unsigned>(loginCount_), fileName(context.loadedPath).c_str());
    context.preloadedModule.reset();
    context.companion.reset();
    context.loadCount = 0;
  }
}

void MoicaSession::Open(int slotNumber) {
  slotNumber_ = slotNumber;
  loginCount_ = 0;
  ModuleContext& context = moduleContext();
  if (context.loadCount > 0) return;
  context.loadCount = 1;
  forgetSlotIds(context);

  CardModulePaths paths = findCardModule(configuredCardModule());
  context.loadedPath = paths.module;
  context.companion = loadLibrary(paths.companion);
  printLog("讀取HiCOS:%s, %x", paths.companion.c_str(), handleText(context.companion.get()));
  context.preloadedModule = loadLibrary(paths.module);
  printLog("讀取HiCOS:%s, %x", paths.module.c_str(), handleText(context.preloadedModule.get()));

  uint32_t result = InitLibrary(paths.module.c_str(), &context.library);
  printLog("讀取Corvex程式庫:%s, %x", paths.module.c_str(), result);
  if (result == 0) {
    if (recordModulePath(paths.module)) {
      printLog("讀取Corvex程式庫:%x,:%s....OK", result, paths.module.c_str());
    }
    if (!hasModuleDescription()) result = readModuleDescription(context);
  }
  if (result != 0 && slotNumber != -1) {
    fail("ES0008", "讀取 CORVEXIA LIB 失敗, Error Code=%X", result);
  }
  initCryptoLibrary();
}

int MoicaSession::Login(const std::string& pin) {
  if (loginCount_ > 0) {
    ++loginCount_;
    return 0;
  }
  uint32_t slotId = 0;
  uint32_t deviceError = 0;
  uint32_t result = slotIdAt(slotNumber_, slotId);
  if (result == 0) {
    result = LoginToken(&moduleContext().library, slotId, pin.c_str(), &deviceError);
    // Only the card's own verdict on the PIN counts for the guessing throttle.
    if (pinTries_) {
      if (result == 0) pinTries_->accepted();
      else if (result == kPinIncorrect || result == kPinLocked) pinTries_->refused();
    }
  }
  if (result != 0) failLogin(result, deviceError);
  loginCount_ = 1;
  return 0;
}

int MoicaSession::LoginNoPin() {
  uint32_t slotId = 0;
  uint32_t deviceError = 0;
  uint32_t result = slotIdAt(slotNumber_, slotId);
  if (result == 0) result = LoginToken(&moduleContext().library, slotId, nullptr, &deviceError);
  printLog("Login with null password , OK, result: returncode=%x, deviceError=%x", result, deviceError);
  return static_cast<int>(result);
}

void MoicaSession::Logout(const std::string&) {
  if (loginCount_-- == 1) LogoutToken(&moduleContext().library);
}

void MoicaSession::LogoutNoPin() { LogoutToken(&moduleContext().library); }

}  // namespace harbseal
