// Module and slot access, login and logout, over the PKCS#11 core: the context's
// module record holds a pkcs11::Module, its session record a pkcs11::Session. The
// core raises a module's refusal as a TokenFailure, which guarded() reports as the
// library's code.
#include "corvexia/Internal.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace corvexia;

namespace {

// The longest PIN handed to a module.
constexpr size_t kLongestPin = 255;

// The PIN as handed to the session; wiped when it goes out of scope.
struct PinCopy {
  std::string text;
  ~PinCopy() { OPENSSL_cleanse(&text[0], text.size()); }
};

// Trims a blank-padded token text (trailing blanks and NULs) and copies it with its NUL.
uint32_t copyPadded(const unsigned char* field, size_t width, char* buf, uint32_t* len) {
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  size_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  if (n == 0) {
    if (buf && *len > 0) buf[0] = '\0';
    *len = 0;
    return CORVEXIA_OK;
  }
  return copyTextWithNul(field, n, buf, len);
}

uint32_t moduleFor(PKCS11* ctx, ModuleRecord*& module) {
  if (!ctx) return CORVEXIA_ARGUMENT_NULL;
  module = moduleOf(ctx);
  return module ? CORVEXIA_OK : CORVEXIA_NO_MODULE;
}

}  // namespace

uint32_t InitLibrary(const char* modulePath, PKCS11* ctx) {
  return guarded([&]() -> uint32_t {
    if (!ctx) return CORVEXIA_ARGUMENT_NULL;
    ctx->module = nullptr;
    ctx->session = nullptr;
    ctx->reserved = nullptr;
    std::unique_ptr<ModuleRecord> record(new (std::nothrow) ModuleRecord);
    if (!record) return CORVEXIA_NO_MEMORY;
    if (!modulePath) return marked(CKR_ARGUMENTS_BAD);
    // Loads the file and initialises the module (a module initialised already by
    // another context is accepted); one that cannot be brought up is unloaded again.
    record->module = std::make_shared<pkcs11::Module>(modulePath);
    ctx->module = record.release();
    return CORVEXIA_OK;
  });
}

uint32_t CloseLibrary(PKCS11* ctx) {
  return guarded([&]() -> uint32_t {
    if (!ctx) return CORVEXIA_ARGUMENT_NULL;
    std::unique_ptr<SessionRecord> session(sessionOf(ctx));
    std::unique_ptr<ModuleRecord> module(moduleOf(ctx));
    ctx->module = nullptr;
    ctx->session = nullptr;
    // A session a caller left open (no LogoutToken) ends before its module does.
    session.reset();
    if (!module) return CORVEXIA_OK;
    const CK_RV rv = module->module->finalize();
    // A second context on the same module finds it finalised by the first.
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) return CORVEXIA_OK;
    return marked(rv);
  });
}

uint32_t GetLibraryDesc(PKCS11* ctx, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    // The raw field, trimmed here like the slot and token texts.
    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    pkcs11::check(module->module->functions().C_GetInfo(&info), "C_GetInfo");
    return copyPadded(info.libraryDescription, sizeof info.libraryDescription, buf, len);
  });
}

uint32_t GetSlotID(PKCS11* ctx, uint32_t* slots, uint32_t* count) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    if (!count) return CORVEXIA_ARGUMENT_NULL;
    const std::vector<CK_SLOT_ID> list = module->module->slots();
    // More slots than the capacity: the capacity is left as it is.
    if (list.size() > *count) return CORVEXIA_BUFFER_TOO_SMALL;
    if (!slots) {
      // Nowhere to put the slots: report how many there are.
      *count = static_cast<uint32_t>(list.size());
      return CORVEXIA_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < list.size(); ++i) slots[i] = static_cast<uint32_t>(list[i]);
    *count = static_cast<uint32_t>(list.size());
    return CORVEXIA_OK;
  });
}

uint32_t GetSlotDesc(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    const CK_SLOT_INFO info = module->module->slotInfo(slot);
    return copyPadded(info.slotDescription, sizeof info.slotDescription, buf, len);
  });
}

uint32_t IsTokenPresent(PKCS11* ctx, uint32_t slot) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    return (module->module->slotInfo(slot).flags & CKF_TOKEN_PRESENT) ? 1u : 0u;
  });
}

namespace {

uint32_t tokenField(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len, bool serial) {
  ModuleRecord* module = nullptr;
  if (uint32_t rc = moduleFor(ctx, module)) return rc;
  const CK_TOKEN_INFO info = module->module->tokenInfo(slot);
  if (serial) return copyPadded(info.serialNumber, sizeof info.serialNumber, buf, len);
  return copyPadded(info.label, sizeof info.label, buf, len);
}

}  // namespace

uint32_t GetTokenLabel(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len) {
  return guarded([&] { return tokenField(ctx, slot, buf, len, false); });
}

uint32_t GetTokenSerialNumber(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len) {
  return guarded([&] { return tokenField(ctx, slot, buf, len, true); });
}

uint32_t GetTokenFlags(PKCS11* ctx, uint32_t slot, uint32_t* flags) {
  return guarded([&]() -> uint32_t {
    if (!flags) return CORVEXIA_ARGUMENT_NULL;
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    *flags = static_cast<uint32_t>(module->module->tokenInfo(slot).flags);
    return CORVEXIA_OK;
  });
}

namespace {

// Opens the context's session on the slot and, unless `kind` is None, logs the user
// in: with `pin`, or with a null PIN for the reader's keypad.
enum class LoginKind { None, Pin, PinPad };

// Stores the status word of the card's last answer (C_GetSessionInfo's ulDeviceError)
// where the caller asked for it; leaves it as it is when the module does not answer.
void reportDeviceError(const pkcs11::Session& session, uint32_t* deviceError) {
  CK_SESSION_INFO info;
  std::memset(&info, 0, sizeof info);
  if (session.module().functions().C_GetSessionInfo(session.handle(), &info) == CKR_OK && deviceError)
    *deviceError = static_cast<uint32_t>(info.ulDeviceError);
}

uint32_t openAndLogin(PKCS11* ctx, uint32_t slot, const char* pin, LoginKind kind, uint32_t* deviceError) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    if (sessionOf(ctx)) return CORVEXIA_SESSION_EXISTS;

    // A PIN longer than a module is ever given is refused before any session is opened.
    PinCopy pinCopy;
    if (kind == LoginKind::Pin) {
      const size_t pinLength = strnlen(pin, kLongestPin + 1);
      if (pinLength > kLongestPin) return CORVEXIA_PIN_LEN_RANGE;
      pinCopy.text.assign(pin, pinLength);
    }

    // The session is closed again by the record's destructor on every failure below.
    std::unique_ptr<SessionRecord> record(new SessionRecord(module->module, slot));
    if (kind != LoginKind::None) {
      // The card's status word (e.g. the tries left) is reported whether or not the
      // login succeeded.
      try {
        if (kind == LoginKind::Pin)
          record->session.login(pinCopy.text);
        else
          record->session.loginOnPinPad();
      } catch (const pkcs11::TokenFailure&) {
        reportDeviceError(record->session, deviceError);
        throw;
      }
      reportDeviceError(record->session, deviceError);
    }
    ctx->session = record.release();
    return CORVEXIA_OK;
  });
}

}  // namespace

uint32_t LoginToken(PKCS11* ctx, uint32_t slot, const char* pin, uint32_t* deviceError) {
  return openAndLogin(ctx, slot, pin, pin ? LoginKind::Pin : LoginKind::None, deviceError);
}

uint32_t LoginTokenPinPad(PKCS11* ctx, uint32_t slot, uint32_t* deviceError) {
  return openAndLogin(ctx, slot, nullptr, LoginKind::PinPad, deviceError);
}

uint32_t LogoutToken(PKCS11* ctx) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    std::unique_ptr<SessionRecord> session(sessionOf(ctx));
    if (!session) return CORVEXIA_NO_SESSION;
    ctx->session = nullptr;
    // The session ends and its record goes whatever the module answers, so that the
    // next LoginToken can open one; a refused C_Logout or C_CloseSession is still
    // reported.
    const CK_RV rv = session->session.close();
    return rv == CKR_OK ? CORVEXIA_OK : marked(rv);
  });
}
