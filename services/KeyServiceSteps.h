#pragma once
// Steps the key services share around their guarded stages. The codes that differ by
// token kind come with the request's token (its profile, services/RequestToken.h).
#include <string>

#include "keys/KeySource.h"
#include "protocol/ServiceCall.h"
#include "services/RequestToken.h"

namespace harbseal {

// Opens the token on the request's slot. A failure (the card module cannot be
// loaded) is answered with its code and error line; false then.
inline bool openToken(ServiceCall& call, KeySource& keys) {
  Request& request = call.request();
  return call.guarded(Step{"ES0008", "讀取 CORVEXIA LIB 失敗"}, [&] { keys.openToken(request.slotNumber); });
}

// The token selection as a request check.
inline RequestCheck tokenSelection(KeySource& keys) {
  return [&keys](Request&) { return keys.select(); };
}

// Opens the token's keys for `use` in the token's opening stage, and gives the
// token's card type label in `label` when asked. A failure is answered with that
// stage's code and error lines; false then.
inline bool openKeys(ServiceCall& call, RequestToken& keys, KeyUse use, std::string* label = nullptr) {
  return call.guarded(keys.profile().opening, [&] {
    keys->open(use);
    if (label) *label = keys->cardTypeLabel();
  });
}

}  // namespace harbseal
