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
    for (auto& message : request.messages) message = toUtf8(message);
    answer.set("messages", messagesText(request.messages));
  }
  if (answerData && answerData->size() > 0) answer.set("data", *answerData);
  return serializeAnswerObject(answer);
}

bool sendAnswer(Exchange& exchange, const Poco::JSON::Object* answerData,
                const std::set<std::string>& extraSecrets) {
  std::string text = buildAnswer(exchange.request, answerData);
  std::set<std::string> secrets = kSecretRequestMembers;
  secrets.insert(extraSecrets.begin(), extraSecrets.end());
  logInformation(exchange.logger, "return finished");
  logInformation(exchange.logger, cutLoggedText(maskSecrets(text, secrets)));
  exchange.sendText(text);
  // The answer may carry decrypted data.
  wipe(text);
  return exchange.request.success;
}

ServiceCall::ServiceCall(Exchange& exchange, const char* handlerName, const std::string& func)
    : exchange_(exchange) {
  if (handlerName) logInformation(exchange_.logger, handlerName);
  data_.set("func", func);
}

void ServiceCall::appendErrorLines() {
  auto& lines = requestErrorLines();
  auto& messages = exchange_.request.messages;
  messages.insert(messages.end(), lines.begin(), lines.end());
  // Each line goes into the answer once, even when a handler answers twice by mistake.
  lines.clear();
}

bool ServiceCall::check(std::initializer_list<RequestCheck> checks) {
  Request& req = exchange_.request;
  for (const RequestCheck& c : checks) {
    if (c(req)) continue;
    req.success = false;
    appendErrorLines();
    answer();
    return false;
  }
  return true;
}

bool ServiceCall::guarded(const Step& step, const std::function<void()>& body) {
  Request& req = exchange_.request;
  try {
    body();
    return true;
  } catch (const ErrorCode& error) {
    req.errorCode = error.code();
  } catch (...) {
    req.errorCode = step.code;
    req.messages.emplace_back(step.message);
  }
  appendErrorLines();
  answer();
  return false;
}

bool ServiceCall::guardedAs(const Step& step, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    requestErrorLines().clear();
    failWith(step.code, step.message);
    return false;
  }
}

bool ServiceCall::recorded(const Step& step, const std::function<void()>& body) {
  Request& req = exchange_.request;
  try {
    body();
    return true;
  } catch (const ErrorCode& error) {
    req.errorCode = error.code();
  } catch (...) {
    req.record(step.code, step.message);
  }
  return false;
}

void ServiceCall::answerCollected() {
  appendErrorLines();
  answer();
}

void ServiceCall::failWith(const char* code, const char* message) {
  exchange_.request.record(code, message);
  appendErrorLines();
  answer();
}

void ServiceCall::answer() {
  if (answered_) return;
  answered_ = true;
  sendAnswer(exchange_, &data_, secrets_);
}

}  // namespace harbseal
