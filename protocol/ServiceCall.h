#pragma once
// The common shape of a service handler: log the name, start the answer data with
// "func", run the request checks, run the work in guarded steps, send exactly one
// answer.
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "protocol/Request.h"
#include "protocol/Route.h"
#include "protocol/Step.h"
#include "util/ErrorCode.h"

namespace harbseal {

// What a handler needs from the channel: the request, the server log, a way to
// send one text frame to the page and the request's row of the route table.
struct Exchange {
  Request& request;
  Poco::Logger& logger;
  std::function<void(const std::string&)> sendText;
  const Route& route;
};

// Builds the answer from the request record and the answer data, logs it (secret
// members masked) and sends it as one text frame. Returns the success flag.
bool sendAnswer(Request& request, Poco::Logger& logger, const std::function<void(const std::string&)>& sendText,
                const Poco::JSON::Object* answerData, const std::set<std::string>& extraSecrets = {});

// The answer text itself, without logging or sending.
std::string buildAnswer(Request& request, const Poco::JSON::Object* answerData);

class ServiceCall {
 public:
  // Logs the route's handler name and starts the answer data with its "func".
  explicit ServiceCall(Exchange& exchange);
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  Exchange& exchange() { return exchange_; }
  Request& request() { return exchange_.request; }
  Poco::JSON::Object& data() { return data_; }
  Poco::Logger& logger() { return exchange_.logger; }
  bool answered() const { return answered_; }
  // The route's code and message for its main step.
  const Step& fallback() const { return exchange_.route.fallback; }

  // Names an answer-data member whose value must never be logged (plaintext).
  void secretMember(const std::string& name) { secrets_.insert(name); }

  // Runs the checks in order; the first failure answers the error, returns false.
  bool check(std::initializer_list<RequestCheck> checks);

  // Runs one step of the work; true when it succeeded. A failure is answered: one
  // with a code answers that code and its lines; any other answers the step's code
  // and message, then the lines it carries.
  bool guarded(const Step& step, const std::function<void()>& body);

  // Sends the answer with the data built so far (at most once). The answer of a
  // request that failed carries the error lines of the failures it met after its
  // messages.
  void answer();

  // Records a failure found by the handler itself and answers it.
  void failWith(const char* code, const char* message);

 private:
  void appendErrorLines();

  Exchange& exchange_;
  Poco::JSON::Object data_;
  std::set<std::string> secrets_;
  bool answered_ = false;
};

}  // namespace harbseal
