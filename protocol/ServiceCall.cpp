/*
 * Turns the state of one request into its single JSON answer. Checks and guarded steps record
 * failures in the shared Request and end in answer(), which moves the kept error lines behind the
 * messages before the text is built, logged and sent. After a false result from check or guarded
 * the handler must return, because the request has been answered.
 */
#include "protocol/ServiceCall.h"

#include "platform/ProcessSecrets.h"
#include "protocol/AnswerJson.h"
#include "util/Encoding.h"
#include "util/Log.h"
#include "util/LogText.h"
#include "util/ServerLog.h"

namespace harbseal {
namespace {
const std::set<std::string> kSecretRequestMembers = {"pin", "newPin"};
}

std::string buildAnswer(Request& request, const Poco::JSON::Object* answerData) {
  Poco::JSON::Object answer;
  answer.set("transaction", localTimestamp());
  if (!request.errorCode.empty()) {
    request.success = false;
    answer.set("error", request.errorCode);
  }
  answer.set("success", request.success);
  if (!request.messages.empty()) {
    // Converted in place, so building twice from one request would convert the text twice.
    for (auto& message : request.messages) message = toUtf8(message);
    answer.set("messages", messagesText(request.messages));
  }
  if (answerData && answerData->size() > 0) answer.set("data", *answerData);
  return serializeAnswerObject(answer);
}

bool sendAnswer(Request& request, Poco::Logger& logger, const std::function<void(const std::string&)>& sendText,
                const Poco::JSON::Object* answerData, const std::set<std::string>& extraSecrets) {
  std::string text = buildAnswer(request, answerData);
  std::set<std::string> secrets = kSecretRequestMembers;
  secrets.insert(extraSecrets.begin(), extraSecrets.end());
  logInformation(logger, "return finished");
  logInformation(logger, cutLoggedText(maskSecrets(text, secrets)));
  sendText(text);
  // The answer may carry decrypted data.
  wipe(text);
  // Read only now, since buildAnswer clears the flag when an error code is set.
  return request.success;
}

ServiceCall::ServiceCall(Exchange& exchange) : exchange_(exchange) {
  const Route& route = exchange_.route;
  if (route.handlerName) logInformation(exchange_.logger, route.handlerName);
  if (route.func) data_.set("func", std::string(route.func));
}

void ServiceCall::appendErrorLines() {
  auto& lines = exchange_.request.errorLines;
  auto& messages = exchange_.request.messages;
  messages.insert(messages.end(), lines.begin(), lines.end());
  lines.clear();
}

bool ServiceCall::check(std::initializer_list<RequestCheck> checks) {
  Request& req = exchange_.request;
  for (const RequestCheck& c : checks) {
    std::optional<ErrorCode> failure = c(req);
    if (!failure) continue;
    req.failed(*failure);
    req.success = false;
    answer();
    return false;
  }
  return true;
}

bool ServiceCall::guarded(const Step& step, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    exchange_.request.failedAt(step);
  }
  // Members the body set before it threw are still in data_ and go out with the error.
  answer();
  return false;
}

void ServiceCall::failWith(const char* code, const char* message) {
  exchange_.request.record(code, message);
  answer();
}

void ServiceCall::answer() {
  if (answered_) return;
  // Set before sending, so a throw from sendText cannot lead to a second answer.
  answered_ = true;
  const Request& req = exchange_.request;
  // Both are tested because failWith sets only a code: success is still true here and turns false
  // in buildAnswer.
  if (!req.errorCode.empty() || !req.success) appendErrorLines();
  sendAnswer(exchange_.request, exchange_.logger, exchange_.sendText, &data_, secrets_);
}

}  // namespace harbseal
