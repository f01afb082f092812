#pragma once
// Records and helpers shared by the token basic library's source files. Nothing here
// is exported: the library is built with hidden visibility.
#include "corvexia/CorvexiaBasic.h"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace corvexia {

// A PKCS#11 failure as the library reports it.
inline uint32_t marked(CK_RV rv) { return 0xDA000000u | static_cast<uint32_t>(rv); }

// The loaded module: its handle, its function list and the path it was loaded from
// (card-backed keys take their own reference on the module through that path).
struct ModuleRecord {
  void* handle = nullptr;
  CK_FUNCTION_LIST* functions = nullptr;
  std::string path;
};

// The one session of a context, from LoginToken to LogoutToken.
struct SessionRecord {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  unsigned char opened = 0;
  unsigned char loggedIn = 0;
  CK_SLOT_ID slot = 0;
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

// Runs the body of an exported function: nothing may escape the C boundary, and the
// only exception the bodies can raise is an allocation failure.
template <typename Body>
uint32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return CORVEXIA_NO_MEMORY;
  }
}

}  // namespace corvexia
