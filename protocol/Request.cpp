/*
 * Fills a Request from its JSON text, tests that the members a service needs are there, and
 * gathers failures for the answer. parseRequest resets the members it reads and then takes them
 * leniently, so it is the checks that turn a gap into an error. The checks here return a failure
 * without storing it; failed and noteFailure do that. A later failure replaces errorCode, while
 * messages and errorLines add up.
 */
#include "protocol/Request.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "platform/ProcessSecrets.h"

namespace harbseal {
namespace {

// A member of another JSON type reads like an absent one: "pin": 1234 gives empty text, not
// "1234".
std::string stringMember(const Poco::JSON::Object& object, const char* name) {
  if (!object.has(name)) return std::string();
  const Poco::Dynamic::Var& value = object.get(name);
  return value.isString() ? value.extract<std::string>() : std::string();
}

// A JSON number as a slot number; a value that no int can hold selects no slot.
int slotFromNumber(const Poco::Dynamic::Var& value) {
  double number = value.convert<double>();
  // The test must precede the cast, because converting a double outside int's range is undefined.
  // Fractions are cut, so 2.9 selects slot 2.
  if (!std::isfinite(number) || number < INT_MIN || number > INT_MAX) return -1;
  return static_cast<int>(number);
}

// Reads "12abc" as 12 and text without a leading digit as 0. Stopping once INT_MAX is passed keeps
// the long long from overflowing, however many digits follow.
int leadingDecimal(const std::string& text) {
  long long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// A member that must not be empty: the failure with `code` and `message` when it is.
std::optional<ErrorCode> unlessEmpty(const std::string& member, const char* code, const char* message) {
  if (!member.empty()) return std::nullopt;
  return ErrorCode::withMessage(code, message);
}

}  // namespace

// Failure is an exception, not false: the parser throws on malformed text, and a top-level array
// is refused below. The old values are already cleared by then.
bool Request::parseRequest(const std::string& requestText) {
  slotNumber = -1;
  partnerPosition = -1;
  slotName.clear();
  for (std::string* field : {&type, &data, &sign, &pin, &newPin, &algo, &ciph, &remoteDn, &refId,
                             &sigId, &authCert, &confCert})
    field->clear();
  messages.clear();
  errorCode.clear();
  success = true;
  detached = smime = false;

  Poco::JSON::Parser parser;
  Poco::Dynamic::Var parsed = parser.parse(requestText);
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr))
    throw std::invalid_argument("the request is not a JSON object");
  Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();

  // Read before the slot because it decides what slot text means: "3" is slot number 3 with type
  // "2", but the slot name "3" with type "0".
  type = stringMember(*object, "type");
  if (object->has("slot")) {
    const Poco::Dynamic::Var& slot = object->get("slot");
    if (slot.isString()) {
      std::string text = slot.extract<std::string>();
      if (type == "2" && !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        slotNumber = leadingDecimal(text);
      } else {
        slotNumber = -1;
        slotName = text;
      }
    } else if (slot.isNumeric() && !slot.isBoolean()) {
      slotNumber = slotFromNumber(slot);
    }
  }
  data = stringMember(*object, "data");
  pin = stringMember(*object, "pin");
  newPin = stringMember(*object, "newPin");
  sign = stringMember(*object, "sign");
  algo = stringMember(*object, "algo");
  ciph = stringMember(*object, "ciph");
  authCert = stringMember(*object, "authCert");
  confCert = stringMember(*object, "confCert");
  remoteDn = stringMember(*object, "remoteDn");
  refId = stringMember(*object, "refId");
  sigId = stringMember(*object, "sigId");
  // The parser's own copies of the members (a PIN among them) are wiped before the
  // parsed object is freed; the request keeps its copies until it ends.
  std::vector<std::string> names;
  object->getNames(names);
  for (const std::string& name : names) {
    const Poco::Dynamic::Var& value = object->get(name);
    if (value.type() == typeid(std::string)) wipe(const_cast<std::string&>(value.extract<std::string>()));
  }
  return true;
}

void Request::record(const char* code, const char* message) {
  errorCode = code;
  messages.emplace_back(message);
}

void Request::keepLines(const std::vector<std::string>& lines) {
  errorLines.insert(errorLines.end(), lines.begin(), lines.end());
}

void Request::failed(const ErrorCode& failure) {
  errorCode = failure.code();
  // A failure without a message still sets the code, so messages can hold fewer entries than there
  // were failures.
  if (!failure.message().empty()) messages.push_back(failure.message());
  keepLines(failure.lines());
}

void Request::failedAt(const Step& step) { failed(caughtFailure(step.code, step.message)); }

// Takes a check's result as it comes; nullopt leaves an earlier failure standing.
void Request::noteFailure(const std::optional<ErrorCode>& failure) {
  if (failure) failed(*failure);
}

std::optional<ErrorCode> Request::typeCheck() {
  // Exact text is compared, so "02" is refused, and so is a JSON number 2, which was read as
  // empty.
  if (type == "0" || type == "2") return std::nullopt;
  return ErrorCode::withMessage("EM0008", "不支援此種憑證");
}

std::optional<ErrorCode> Request::pinCheck() {
  // The user will give the PIN in the agent's dialog when the token needs it.
  if (pinSource.willTryPin(pin)) return std::nullopt;
  return ErrorCode::withMessage("EM0006", "憑證密碼錯誤");
}

// This and the similar checks below test length alone; a value of blanks passes.
std::optional<ErrorCode> Request::newPinCheck() { return unlessEmpty(newPin, "EM0095", "新密碼長度為0"); }

std::optional<ErrorCode> Request::dataCheck() { return unlessEmpty(data, "EM0060", "傳入資料長度為0"); }

std::optional<ErrorCode> Request::referenceCheck() { return unlessEmpty(refId, "EM0091", "傳入 reference id 長度為零"); }

std::optional<ErrorCode> Request::cipherCheck() { return unlessEmpty(ciph, "EM0063", "無被加密的資料欄"); }

std::optional<ErrorCode> Request::signatureCheck() { return unlessEmpty(sign, "EM0009", "簽章值為空"); }

std::optional<ErrorCode> Request::certificateDataCheck() {
  // Either certificate is enough; the check fails when both are empty.
  if (!authCert.empty() || !confCert.empty()) return std::nullopt;
  return ErrorCode::withMessage("EM0092", "傳入憑證資料長度為0");
}

}  // namespace harbseal
