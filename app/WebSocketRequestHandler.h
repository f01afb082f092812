#pragma once
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Util/Application.h>

#include "protocol/Request.h"

namespace harbseal {

// Serves one WebSocket exchange: reads the request, has it parsed, gives it its
// token session, runs the service of the route and closes the connection.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  ~WebSocketRequestHandler() override = default;
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override;

  bool readRequest(Poco::Util::Application& app, Poco::Net::WebSocket& ws, const std::string& uri);
  bool dispatchService(Poco::Util::Application& app, Poco::Net::WebSocket& ws,
                       const std::string& uri);

 private:
  Request request_;
};

// A connected peer that stays silent is dropped after the server's 60-second request
// timeout. The TLS socket waits out its receive timeout once in the read and once
// more in its retry poll, so half of it is set.
const Poco::Timespan kSilentPeerTimeout(30, 0);

// Size of the buffer the first request frame is read into.
constexpr int kFirstFrameBuffer = 102400;

}  // namespace harbseal
