#pragma once
// What the signing routes share of the configured signature level: the options of a
// CMS or an XML signing, and the answer's "timestamp" member at level B-T.
#include <Poco/JSON/Object.h>

#include <optional>
#include <string>

#include "pki/Timestamp.h"
#include "platform/Settings.h"

namespace harbseal {

// Sets the level's part of a signing's options (CmsSignOptions, XmlSignOptions); at B-T
// `authority` is filled with the configured time-stamp authority, which the caller
// holds for as long as the options are used.
template <typename Options>
void applySignatureLevel(const SignatureSettings& settings, TimestampAuthority& authority, Options& options) {
  options.baseline = settings.level != SignatureLevel::Plain;
  if (settings.level != SignatureLevel::BaselineT) return;
  authority.url = settings.timestampUrl;
  authority.trustPem = settings.timestampTrust;
  options.timestamp = &authority;
  options.timestampRequired = settings.timestampPolicy == TimestampPolicy::Required;
}

// The answer's "timestamp" member, said whether or not the time-stamp was had, so that
// a page never takes a signature without one for a time-stamped signature.
inline Poco::JSON::Object::Ptr timestampAnswer(const std::optional<TimestampToken>& token,
                                               const std::string& missing) {
  Poco::JSON::Object::Ptr timestamp = new Poco::JSON::Object;
  if (token) {
    timestamp->set("time", token->time);
    timestamp->set("tsa", token->tsa);
  } else {
    timestamp->set("error", "EH0013");
    timestamp->set("reason", missing);
  }
  return timestamp;
}

}  // namespace harbseal
