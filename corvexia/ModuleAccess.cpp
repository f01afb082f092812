// Module and slot access, login and logout.
#include "corvexia/Internal.h"

#include <openssl/crypto.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace corvexia;

namespace {

// A dlopen handle that is closed unless ownership is taken.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  ~LoadedLibrary() {
    if (handle_) dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  void* get() const { return handle_; }
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  void* handle_;
};

// A freshly opened PKCS#11 session that is closed unless it is handed to a record.
class OpenedSession {
 public:
  OpenedSession(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle) : functions_(functions), handle_(handle) {}
  ~OpenedSession() {
    if (handle_ != CK_INVALID_HANDLE) functions_->C_CloseSession(handle_);
  }
  OpenedSession(const OpenedSession&) = delete;
  OpenedSession& operator=(const OpenedSession&) = delete;
  void keep() { handle_ = CK_INVALID_HANDLE; }

 private:
  CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE handle_;
};

// The PIN copy handed to C_Login; wiped when it goes out of scope.
struct PinBuffer {
  unsigned char bytes[256] = {};
  ~PinBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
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

    // A module that cannot be brought up is unloaded again on every failure path.
    LoadedLibrary library(dlopen(modulePath, RTLD_NOW | RTLD_LOCAL));
    if (!library.get()) return marked(CKR_FUNCTION_FAILED);
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library.get(), "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (!getFunctionList || getFunctionList(&functions) != CKR_OK || !functions)
      return marked(CKR_FUNCTION_FAILED);

    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    CK_RV rv = functions->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return marked(rv);

    record->path = modulePath;
    record->functions = functions;
    record->handle = library.release();
    ctx->module = record.release();
    return CORVEXIA_OK;
  });
}

uint32_t CloseLibrary(PKCS11* ctx) {
  return guarded([&]() -> uint32_t {
    if (!ctx) return CORVEXIA_ARGUMENT_NULL;
    uint32_t result = CORVEXIA_OK;
    if (ModuleRecord* module = moduleOf(ctx)) {
      CK_RV rv = module->functions->C_Finalize(nullptr);
      if (rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
        if (dlclose(module->handle) != 0) result = marked(CKR_FUNCTION_FAILED);
      } else {
        result = marked(rv);
      }
      delete module;
    }
    // C_Finalize ends every session of the module; a record still left by a caller
    // who skipped LogoutToken is only memory now.
    delete sessionOf(ctx);
    ctx->module = nullptr;
    ctx->session = nullptr;
    return result;
  });
}

uint32_t GetLibraryDesc(PKCS11* ctx, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    CK_RV rv = module->functions->C_GetInfo(&info);
    if (rv != CKR_OK) return marked(rv);
    return copyPadded(info.libraryDescription, sizeof info.libraryDescription, buf, len);
  });
}

uint32_t GetSlotID(PKCS11* ctx, uint32_t* slots, uint32_t* count) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    if (!count) return CORVEXIA_ARGUMENT_NULL;
    CK_ULONG n = 0;
    CK_RV rv = module->functions->C_GetSlotList(CK_FALSE, nullptr, &n);
    if (rv != CKR_OK) return marked(rv);
    if (n > *count) return CORVEXIA_BUFFER_TOO_SMALL;
    if (!slots) {
      // Nowhere to put the slots: report how many there are.
      *count = static_cast<uint32_t>(n);
      return CORVEXIA_BUFFER_TOO_SMALL;
    }
    std::vector<CK_SLOT_ID> list(n);
    rv = module->functions->C_GetSlotList(CK_FALSE, list.data(), &n);
    if (rv != CKR_OK) return marked(rv);
    if (n > *count) return CORVEXIA_BUFFER_TOO_SMALL;
    for (CK_ULONG i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(list[i]);
    *count = static_cast<uint32_t>(n);
    return CORVEXIA_OK;
  });
}

namespace {

// C_GetSlotInfo of the loaded module; 0 or the library's code.
uint32_t slotInfo(PKCS11* ctx, uint32_t slot, CK_SLOT_INFO& info) {
  ModuleRecord* module = nullptr;
  if (uint32_t rc = moduleFor(ctx, module)) return rc;
  std::memset(&info, 0, sizeof info);
  CK_RV rv = module->functions->C_GetSlotInfo(slot, &info);
  return rv == CKR_OK ? 0u : marked(rv);
}

}  // namespace

uint32_t GetSlotDesc(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    CK_SLOT_INFO info;
    if (uint32_t rc = slotInfo(ctx, slot, info)) return rc;
    return copyPadded(info.slotDescription, sizeof info.slotDescription, buf, len);
  });
}

uint32_t IsTokenPresent(PKCS11* ctx, uint32_t slot) {
  return guarded([&]() -> uint32_t {
    CK_SLOT_INFO info;
    if (uint32_t rc = slotInfo(ctx, slot, info)) return rc;
    return (info.flags & CKF_TOKEN_PRESENT) ? 1u : 0u;
  });
}

namespace {

uint32_t tokenInfo(PKCS11* ctx, uint32_t slot, CK_TOKEN_INFO& info) {
  ModuleRecord* module = nullptr;
  if (uint32_t rc = moduleFor(ctx, module)) return rc;
  std::memset(&info, 0, sizeof info);
  CK_RV rv = module->functions->C_GetTokenInfo(slot, &info);
  return rv == CKR_OK ? CORVEXIA_OK : marked(rv);
}

uint32_t tokenField(PKCS11* ctx, uint32_t slot, char* buf, uint32_t* len, bool serial) {
  CK_TOKEN_INFO info;
  if (uint32_t rc = tokenInfo(ctx, slot, info)) return rc;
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
    CK_TOKEN_INFO info;
    if (uint32_t rc = tokenInfo(ctx, slot, info)) return rc;
    *flags = static_cast<uint32_t>(info.flags);
    return CORVEXIA_OK;
  });
}

namespace {

// Opens the context's session on the slot and, unless `login` is None, logs the user
// in: with `pin`, or with a null PIN for the reader's keypad.
enum class LoginKind { None, Pin, PinPad };

uint32_t openAndLogin(PKCS11* ctx, uint32_t slot, const char* pin, LoginKind kind, uint32_t* deviceError) {
  return guarded([&]() -> uint32_t {
    ModuleRecord* module = nullptr;
    if (uint32_t rc = moduleFor(ctx, module)) return rc;
    if (sessionOf(ctx)) return CORVEXIA_SESSION_EXISTS;

    // The PIN must fit the 256-byte login buffer with room to spare; a longer one is
    // refused before any session is opened.
    size_t pinLength = 0;
    if (kind == LoginKind::Pin) {
      pinLength = strnlen(pin, sizeof(PinBuffer::bytes));
      if (pinLength >= sizeof(PinBuffer::bytes)) return CORVEXIA_PIN_LEN_RANGE;
    }

    std::unique_ptr<SessionRecord> record(new (std::nothrow) SessionRecord);
    if (!record) return CORVEXIA_NO_MEMORY;
    record->slot = slot;

    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    CK_RV rv = module->functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (rv != CKR_OK) return marked(rv);
    OpenedSession opened(module->functions, handle);
    record->handle = handle;
    record->opened = 1;

    if (kind != LoginKind::None) {
      PinBuffer buffer;
      if (kind == LoginKind::Pin) std::memcpy(buffer.bytes, pin, pinLength);
      rv = module->functions->C_Login(handle, CKU_USER, kind == LoginKind::Pin ? buffer.bytes : nullptr, pinLength);

      // The device error (a card's status word, e.g. the tries left) is reported
      // whether or not the login succeeded.
      CK_SESSION_INFO info;
      std::memset(&info, 0, sizeof info);
      if (module->functions->C_GetSessionInfo(handle, &info) == CKR_OK && deviceError)
        *deviceError = static_cast<uint32_t>(info.ulDeviceError);

      // On failure the session opened above is closed by its guard.
      if (rv != CKR_OK) return marked(rv);
      record->loggedIn = 1;
    }

    opened.keep();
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
    SessionRecord* session = sessionOf(ctx);
    if (!session) return CORVEXIA_NO_SESSION;
    if (session->loggedIn) {
      CK_RV rv = module->functions->C_Logout(session->handle);
      if (rv != CKR_OK) return marked(rv);
      session->loggedIn = 0;
    }
    if (session->opened) {
      CK_RV rv = module->functions->C_CloseSession(session->handle);
      if (rv != CKR_OK) return marked(rv);
      session->opened = 0;
      session->handle = CK_INVALID_HANDLE;
    }
    delete session;
    ctx->session = nullptr;
    return CORVEXIA_OK;
  });
}
