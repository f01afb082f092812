#pragma once
// Steps the key services share around their guarded stages.
#include <stdexcept>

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

// The card-key object comes with the card layer; until then a card stage fails and
// answers its stage code, never a made-up success.
[[noreturn]] inline void cardKeyUnavailable() {
  throw std::runtime_error("card key object is not available in this build");
}

}  // namespace harbseal
