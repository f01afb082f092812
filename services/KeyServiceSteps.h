#pragma once
// Steps the key services share around their guarded stages, and the codes the
// services answer for each token kind.
#include <memory>
#include <stdexcept>
#include <string>

#include "keys/KeySource.h"
#include "protocol/ServiceCall.h"
#include "services/RequestToken.h"

namespace harbseal {

// Which token a route's service works with: the one the request's "type" names, or
// the card whatever the type (the envelope routes).
enum class TokenChoice { ByType, Card };

// The request's token, lives until the handler returns. It is made for a route whose
// row in the route table says it uses keys, and for no other.
inline std::unique_ptr<KeySource> requestToken(Exchange& exchange, TokenChoice choice = TokenChoice::ByType) {
  if (!exchange.route.usesKeys) throw std::logic_error("the route's row gives its service no token");
  TokenRequest token = tokenRequestOf(exchange.request);
  return choice == TokenChoice::Card ? cardKeySourceFor(std::move(token)) : keySourceFor(std::move(token));
}

// The stage in which a service opens the token: building the card-key object, or
// opening the user's files.
inline Step openingStep(const KeySource& keys) {
  return keys.keysOnCard() ? Step{"ES0007", "MoicaImple API啟用錯誤1"} : Step{"EM0014", "憑證讀取錯誤"};
}

// The stage in which a service opens the token user's partner store for a change.
inline Step partnerStoreStep(const KeySource& keys) {
  return keys.keysOnCard() ? Step{"EM0084", "讀取交易夥伴憑證失敗"} : Step{"EM0014", "憑證讀取錯誤"};
}

// The digest engine the digest answer names.
inline std::string digestEngine(const KeySource& keys) { return keys.keysOnCard() ? "MOICA" : "OPENSSL"; }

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
inline bool openKeys(ServiceCall& call, KeySource& keys, KeyUse use, std::string* label = nullptr) {
  return call.guarded(openingStep(keys), [&] {
    keys.open(use);
    if (label) *label = keys.cardTypeLabel();
  });
}

}  // namespace harbseal
