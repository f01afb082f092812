#pragma once
// Records and helpers shared by the token basic library's source files. Nothing here
// is exported: the library is built with hidden visibility.
#include "corvexia/CorvexiaBasic.h"
#include "keys/card/pkcs11/Module.h"
#include "keys/card/pkcs11/Session.h"
#include "keys/card/pkcs11/TokenFailure.h"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvexia {

namespace pkcs11 = harbseal::pkcs11;

// A PKCS#11 failure as the library reports it.
inline uint32_t marked(CK_RV rv) { return 0xDA000000u | static_cast<uint32_t>(rv); }

// The loaded and initialised module, from InitLibrary to CloseLibrary. Card-backed
// keys take their own reference on the file through its path.
struct ModuleRecord {
  std::shared_ptr<pkcs11::Module> module;
};

// The one session of a context, from LoginToken to LogoutToken: opened on the slot
// when the record is made, logged out and closed when it goes.
struct SessionRecord {
  SessionRecord(std::shared_ptr<pkcs11::Module> module, CK_SLOT_ID slot) : session(std::move(module), slot) {}
  pkcs11::Session session;
};

inline ModuleRecord* moduleOf(const PKCS11* ctx) { return static_cast<ModuleRecord*>(ctx->module); }
inline SessionRecord* sessionOf(const PKCS11* ctx) { return static_cast<SessionRecord*>(ctx->session); }

// Copies bytes under the buffer convention: a null or too small buffer gets the needed
// length and `tooSmall`; otherwise the bytes are copied and their length stored.
uint32_t copyBytes(const void* data, size_t size, unsigned char* buf, uint32_t* len,
                   uint32_t tooSmall = CORVEXIA_BUFFER_TOO_SMALL);

// Copies text like copyBytes and adds a NUL when the capacity leaves room for it.
uint32_t copyText(const void* text, size_t size, char* buf, uint32_t* len);

// Copies text that must fit together with its NUL (capacity at least size + 1); the
// stored length excludes the NUL.
uint32_t copyTextWithNul(const void* text, size_t size, char* buf, uint32_t* len);

// Runs the body of an exported function: nothing may escape the C boundary. This is
// where a module's refusal, raised by the PKCS#11 core as a TokenFailure, becomes the
// library's 0xDA000000 | CK_RV code; the only other exception the bodies can raise is
// an allocation failure.
template <typename Body>
uint32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const pkcs11::TokenFailure& failure) {
    return marked(failure.result());
  } catch (...) {
    return CORVEXIA_NO_MEMORY;
  }
}

}  // namespace corvexia
