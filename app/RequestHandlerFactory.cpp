#include "app/RequestHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/String.h>
#include <Poco/Util/Application.h>

#include <memory>

#include "app/ConnectionLimits.h"
#include "app/HeaderLog.h"
#include "app/PageRequestHandler.h"
#include "app/RefusalLog.h"
#include "app/RouteTable.h"
#include "app/WebSocketRequestHandler.h"
#include "util/ServerLog.h"

namespace harbseal {
namespace {

// Runs a plain HTTP request's handler; afterwards the connection's clock runs again
// for the next request that keep-alive may bring.
class KeepAliveDeadline : public Poco::Net::HTTPRequestHandler {
 public:
  explicit KeepAliveDeadline(Poco::Net::HTTPRequestHandler* inner) : inner_(inner) {}
  ~KeepAliveDeadline() override { awaitingNextRequest(); }
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    inner_->handleRequest(request, response);
  }

 private:
  std::unique_ptr<Poco::Net::HTTPRequestHandler> inner_;
};

// Longest origin or path that goes into a page request's line.
constexpr size_t kMaxPageLogText = 200;

void logPageRequest(Poco::Logger& log, const Poco::Net::HTTPServerRequest& request) {
  static RefusalCounter* counter = new RefusalCounter;
  // Requests without an Origin (images, navigation) share one count.
  const std::string origin = request.get("Origin", "no Origin").substr(0, kMaxPageLogText);
  const int count = counter->note(origin, RefusalCounter::Clock::now());
  if (count == 0) return;
  std::string line = "Page request from " + origin + " (" + request.clientAddress().toString() + "): " +
                     request.getMethod() + " " + request.getURI().substr(0, kMaxPageLogText);
  if (count > 1) line += " (" + std::to_string(count - 1) + " more from it since the last line)";
  logInformation(log, cutLogLine(line));
}

}  // namespace

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
  const bool upgrade = request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0;
  // The request's row of the route table, looked up once for the whole exchange.
  // A WebSocket request is logged by its handler.
  const Route* route = upgrade ? findRoute(request.getURI()) : nullptr;
  // Any page can make the browser fetch the console page (an image, a no-cors
  // fetch): such requests are logged in one short line, once a minute per origin.
  if (!upgrade) logPageRequest(Poco::Util::Application::instance().logger(), request);

  // A WebSocket's clock runs on until its first frame is in.
  if (upgrade) return new WebSocketRequestHandler(settings_, route);
  requestHasArrived();
  return new KeepAliveDeadline(new PageRequestHandler(settings_));
}

}  // namespace harbseal
