#include "app/RequestHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/String.h>
#include <Poco/Util/Application.h>

#include "app/PageRequestHandler.h"
#include "app/WebSocketRequestHandler.h"
#include "util/ServerLog.h"

namespace harbseal {

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
  Poco::Logger& log = Poco::Util::Application::instance().logger();
  logInformation(log, "Request from " + request.clientAddress().toString() + ": " + request.getMethod() + " " +
                          request.getURI() + " " + request.getVersion());
  for (const auto& header : request) logInformation(log, header.first + ": " + header.second);

  if (request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0)
    return new WebSocketRequestHandler;
  return new PageRequestHandler;
}

}  // namespace harbseal
