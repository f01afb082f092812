#pragma once
// The request's token as the services make it: the token's record of the request, the
// PIN supply that gives the token the request's PIN, and the profile of the token's
// kind, chosen once here, that tells the services what they do differently for it.
#include <memory>
#include <string>

#include "keys/KeySource.h"
#include "protocol/Request.h"
#include "protocol/ServiceCall.h"
#include "protocol/Step.h"

namespace harbseal {

// The request's PIN for its token: the page's "pin", or what the user gives in the
// agent's dialog. Either way it is the request's "pin" (in locked memory when the user
// gave it), so that the service, the token and the wiping at the request's end all
// see the PIN that was tried.
class RequestPins : public PinSupply {
 public:
  explicit RequestPins(Request& request) : request_(request) {}

  const std::string& pin() const override { return request_.pin; }
  const std::string& take(const std::string& keyName, const std::string& note) override;
  void takenOnKeypad() override { request_.pinSource.takenOnKeypad(); }
  std::shared_ptr<void> pinPadNotice(const std::string& keyName) override;

 private:
  Request& request_;
};

// The token's record of the request: its "type" and "slot", its settings, its PIN
// tries and its PIN. The request must outlive the token made from it.
TokenRequest tokenRequestOf(Request& request);

// What the services do differently for one kind of token: the codes of the stages
// whose work differs by kind, and the choices of their steps.
struct TokenProfile {
  // The stage in which a service opens the token: building the card-key object, or
  // opening the user's files.
  Step opening;
  // The stage in which a service opens the token user's partner store for a change.
  Step partnerStoreOpening;
  // The device list's stage: the readers with their cards, or the names of the user
  // certificates.
  Step listing;
  // The digest engine the digest answer names.
  const char* digestEngine;
  // The token's own certificates are checked (usage, chain against the partner
  // store's CA list) before they sign; the card's are taken as the card holds them.
  // Other people's certificates are checked against the partner store for every
  // kind (KeySource::partnerTrustList).
  bool checksChains;
  // The login adds the token's CA and self-signed certificates to the partner store,
  // where they become trust anchors: those of the user's own files, opened with the
  // user's password. A card's never are (any module registered on the desktop can
  // offer a "card"); the user adds them with `harbseal --import-cert`.
  bool mergesTrustAnchors;
  // The signing answer carries the signing certificate in PEM form.
  bool answersSigningCertificate;
  // S/MIME envelopes are made to the token's own certificate and opened with its key.
  bool smimeEnvelopes;
};

// The request's token with the profile of its kind. Empty when none was made.
class RequestToken {
 public:
  RequestToken() = default;
  RequestToken(Token token, const TokenProfile& profile)
      : keys_(std::move(token.keys)), passwords_(token.passwords), profile_(&profile) {}

  KeySource* operator->() const { return keys_.get(); }
  KeySource& operator*() const { return *keys_; }
  explicit operator bool() const { return keys_ != nullptr; }

  const TokenProfile& profile() const { return *profile_; }
  // The change of the user's password; null for a kind of token that offers none.
  UserPasswords* passwords() const { return passwords_; }

  // Ends the token: the card lock and the user's files are let go.
  void reset() {
    passwords_ = nullptr;
    keys_.reset();
  }

 private:
  std::unique_ptr<KeySource> keys_;
  UserPasswords* passwords_ = nullptr;  // the token itself, when it offers the change
  const TokenProfile* profile_ = nullptr;
};

// The token of the request's "type", which lives until the handler returns. It is
// made for a route whose row in the route table says it uses keys, and for no other.
RequestToken requestToken(Exchange& exchange);
// The card whatever the type, for the envelope routes; made as requestToken is.
std::unique_ptr<CardToken> requestCard(Exchange& exchange);

}  // namespace harbseal
