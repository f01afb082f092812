/*
 * Turns a request into the token that serves it. tokenRequestOf gathers the request's fields and
 * its PIN supply, keySourceFor makes the token from them, and profileOf picks the constants for
 * its kind. The PIN supply and the try counter point back into the request.
 */
#include "services/RequestToken.h"

#include <stdexcept>

namespace harbseal {
namespace {

// Values match TokenProfile's fields by position, so a field added or moved there must be followed
// in both profiles; two swapped booleans would still compile.
const TokenProfile kCardProfile{
    Step{"ES0007", "MoicaImple API啟用錯誤1"},  // opening
    Step{"EM0084", "讀取交易夥伴憑證失敗"},      // partnerStoreOpening
    Step{"EM0066", "找不到讀卡機設備"},          // listing
    "MOICA",                                    // digestEngine
    false,                                      // checksChains
    false,                                      // mergesTrustAnchors
    true,                                       // answersSigningCertificate
    true,                                       // smimeEnvelopes
};

const TokenProfile kUserFilesProfile{
    Step{"EM0014", "憑證讀取錯誤"},  // opening
    Step{"EM0014", "憑證讀取錯誤"},  // partnerStoreOpening
    Step{"EM0065", "選取設備無憑證"},  // listing
    "OPENSSL",                       // digestEngine
    true,                            // checksChains
    true,                            // mergesTrustAnchors
    false,                           // answersSigningCertificate
    false,                           // smimeEnvelopes
};

const TokenProfile& profileOf(TokenKind kind) {
  // A kind other than Card gets the user files' profile.
  return kind == TokenKind::Card ? kCardProfile : kUserFilesProfile;
}

void requireKeys(const Exchange& exchange) {
  if (!exchange.route.usesKeys) throw std::logic_error("the route's row gives its service no token");
}

}  // namespace

const std::string& RequestPins::take(const std::string& keyName, const std::string& note) {
  request_.pinSource.takePin(request_.pin, keyName, note);
  // This is the request's own string, not a copy: a later change of the request's PIN shows
  // through the reference.
  return request_.pin;
}

std::shared_ptr<void> RequestPins::pinPadNotice(const std::string& keyName) {
  return request_.pinSource.pinPadNotice(keyName);
}

TokenRequest tokenRequestOf(Request& request) {
  TokenRequest token;
  token.type = request.type;
  token.slotNumber = request.slotNumber;
  token.slotName = request.slotName;
  token.settings = request.settings;
  token.pinTries = &request.pinTries;
  token.pins = std::make_unique<RequestPins>(request);
  return token;
}

RequestToken requestToken(Exchange& exchange) {
  requireKeys(exchange);
  Token token = keySourceFor(tokenRequestOf(exchange.request));
  // The kind is read before the token is moved away. RequestToken keeps a pointer to the profile,
  // which stays valid because both profiles are constants of static lifetime.
  const TokenProfile& profile = profileOf(token.kind);
  return RequestToken(std::move(token), profile);
}

std::unique_ptr<CardToken> requestCard(Exchange& exchange) {
  requireKeys(exchange);
  return cardKeySourceFor(tokenRequestOf(exchange.request));
}

}  // namespace harbseal
