#pragma once
// The slots a card request sees: each loaded module's slots, the configured module's
// first, read once per request. A slot's position in that list is the reader
// position requests name ("slot").
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "keys/card/pkcs11/Module.h"

namespace harbseal {

struct CardSlot {
  std::shared_ptr<pkcs11::Module> module;
  CK_SLOT_ID id = 0;

  explicit operator bool() const { return module != nullptr; }
  // The module's file as it was named to the loader.
  std::string moduleFile() const { return module ? module->path() : std::string(); }
};

// What the token in a slot said of itself (C_GetTokenInfo), read once per request:
// its label, serial number, flags and URI all come from that one read.
struct TokenRead {
  const pkcs11::Module* module = nullptr;
  CK_SLOT_ID slotId = 0;
  // The token library's code of the read (0 = success); the info is zeroed otherwise.
  uint32_t result = 0;
  CK_TOKEN_INFO info{};
};

// The token library's code of a PKCS#11 result: 0xDA000000 | CK_RV.
inline uint32_t markedResult(CK_RV result) { return result == CKR_OK ? 0u : 0xDA000000u | static_cast<uint32_t>(result); }

}  // namespace harbseal
