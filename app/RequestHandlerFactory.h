#pragma once
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include "platform/Settings.h"

namespace harbseal {

// Logs every request with its headers and hands it to the WebSocket channel (an
// upgrade to "websocket") or to the status page.
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  // The settings must outlive the factory and every handler it makes.
  explicit RequestHandlerFactory(const Settings& settings) : settings_(settings) {}
  ~RequestHandlerFactory() override = default;
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest& request) override;

 private:
  const Settings& settings_;
};

}  // namespace harbseal
