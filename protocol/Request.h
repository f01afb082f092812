#pragma once
// The request record: the parsed inputs of one WebSocket request and the state of
// its answer. One per connection, used by one serving thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/guard/PinOutcome.h"
#include "platform/Settings.h"
#include "protocol/PinSource.h"
#include "protocol/Step.h"
#include "util/ErrorCode.h"

namespace harbseal {

struct Request {
  int frameFlags = 1;
  std::string text;  // the received request text, exactly as it came

  int slotNumber = -1;
  int partnerPosition = -1;
  std::string slotName;

  std::string type;
  std::string data;
  std::string sign;
  std::string pin;
  std::string newPin;
  std::string algo;
  std::string ciph;
  std::string remoteDn;
  std::string refId;
  std::string sigId;
  std::string authCert;
  std::string confCert;

  bool detached = false;
  bool smime = false;

  // Who sent the request: the page's "Origin" header as it came; none for a program
  // on this machine. Set by the channel, not by parseRequest.
  bool hasOrigin = false;
  std::string origin;

  // The program's settings the request is served under (set by the channel).
  const Settings* settings = &Settings::defaults();

  std::vector<std::string> messages;
  // The error lines of the failures met while the request is served, in the order
  // they were written: an error answer carries them after `messages`.
  std::vector<std::string> errorLines;
  std::string errorCode;
  bool success = true;
  // What the token made of "pin", for the PIN throttle.
  PinTries pinTries;
  // Where the PIN to try comes from (the page or the user's dialog); after "pin",
  // which it wipes when it goes.
  PinSource pinSource;

  // Fills the record from the request text. Throws when the text is not a JSON
  // object (the channel then sends no answer).
  bool parseRequest(const std::string& requestText);

  // Sets the error code and appends the message. The success flag is not touched.
  void record(const char* code, const char* message);

  // Keeps the error lines of a failure for the error answer.
  void keepLines(const std::vector<std::string>& lines);
  // Takes a failure with a code as the request's: its code, its message recorded and
  // its lines kept.
  void failed(const ErrorCode& failure);
  // In a catch block: the failure being handled becomes the request's. One without
  // a code of its own (or no ErrorCode at all) takes the step's code and message.
  void failedAt(const Step& step);
  // Takes the failure a check found, if any, as failed() does: for services that go
  // on after a failed check and answer all they found.
  void noteFailure(const std::optional<ErrorCode>& failure);

  // One-field checks: the failure with the check's code and message, or none.
  [[nodiscard]] std::optional<ErrorCode> typeCheck();
  [[nodiscard]] std::optional<ErrorCode> pinCheck();
  [[nodiscard]] std::optional<ErrorCode> newPinCheck();
  [[nodiscard]] std::optional<ErrorCode> dataCheck();
  [[nodiscard]] std::optional<ErrorCode> referenceCheck();
  [[nodiscard]] std::optional<ErrorCode> cipherCheck();
  [[nodiscard]] std::optional<ErrorCode> signatureCheck();
  [[nodiscard]] std::optional<ErrorCode> certificateDataCheck();

  // Normalises "algo" (sha1, sha256, or empty for the certificate's own digest);
  // anything else fails with "EM0029".
  [[nodiscard]] std::optional<ErrorCode> algorithmCheck();
};

// A request check as the handlers list them: a member check of the record or a
// free check of a layer above (token selection, partner lookup). It gives the
// failure it found, or none; it records nothing itself.
using RequestCheck = std::function<std::optional<ErrorCode>(Request&)>;

}  // namespace harbseal
