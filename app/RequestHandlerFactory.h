#pragma once
#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace harbseal {

// Logs every request with its headers and hands it to the WebSocket channel (an
// upgrade to "websocket") or to the status page.
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  ~RequestHandlerFactory() override = default;
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest& request) override;
};

}  // namespace harbseal
