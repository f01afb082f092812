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

}  // namespace harbseal
