#pragma once
// Steps the key services share around their guarded stages.
#include <memory>
#include <stdexcept>
#include <string>

#include "keys/KeySource.h"
#include "protocol/ServiceCall.h"

namespace harbseal {

// Opens the request's token session on its slot. A failure (the card module cannot
// be loaded) is answered with its code and error line; false then.
inline bool openSession(ServiceCall& call, int slotNumber) {
  Request& request = call.request();
  if (!request.session) return true;
  return call.guarded(Step{"ES0008", "讀取 CORVEXIA LIB 失敗"},
                      [&] { request.session->Open(slotNumber); });
}

// Opens the request's key source for `use` in the token's own opening step, and
// gives the token's card type label in `label` when asked. A failure is answered
// with that step's code and error lines; null then.
inline std::unique_ptr<KeySource> openKeys(ServiceCall& call, KeyUse use, std::string* label = nullptr) {
  std::unique_ptr<KeySource> keys = keySourceFor(call.request());
  if (!call.guarded(keys->openingStep(), [&] {
        keys->open(use);
        if (label) *label = keys->cardTypeLabel();
      })) {
    return nullptr;
  }
  return keys;
}

}  // namespace harbseal
