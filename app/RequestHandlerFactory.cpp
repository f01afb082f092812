#include "app/RequestHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/String.h>
#include <Poco/Util/Application.h>

#include <memory>

#include "app/ConnectionLimits.h"
#include "app/HeaderLog.h"
#include "app/PageRequestHandler.h"
#include "app/RouteTable.h"
#include "app/WebSocketRequestHandler.h"
#include "platform/OriginPolicy.h"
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

}  // namespace

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
  Poco::Logger& log = Poco::Util::Application::instance().logger();
  const bool upgrade = request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0;
  // The request's row of the route table, looked up once for the whole exchange.
  const Route* route = upgrade ? findRoute(request.getURI()) : nullptr;
  // A refused page is logged by its handler, once a minute.
  const bool refused =
      upgrade && refusedUnlogged(originPolicy().classify(request.has("Origin"), request.get("Origin", "")), route);
  if (!refused) {
    logInformation(log, cutLogLine("Request from " + request.clientAddress().toString() + ": " +
                                   request.getMethod() + " " + request.getURI() + " " + request.getVersion()));
    for (const auto& header : request) logInformation(log, headerLogLine(header.first, header.second));
  }

  // A WebSocket's clock runs on until its first frame is in.
  if (upgrade) return new WebSocketRequestHandler(settings_, route);
  requestHasArrived();
  return new KeepAliveDeadline(new PageRequestHandler(settings_));
}

}  // namespace harbseal
