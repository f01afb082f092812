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
  bool parsed_ = false;  // the request text was a JSON object
};

// Sends the close frame with `code` and closes the connection. With `awaitPeerClose`
// the peer's close frame is read first (briefly), so that nothing is left unread
// when the TCP connection closes and the browser sees a clean close.
void closeExchange(Poco::Net::WebSocket& ws, Poco::UInt16 code, bool awaitPeerClose);

// How long the closing handshake waits for the peer's close frame (the TLS socket
// waits it out at most twice, as above), and how many other frames it reads past.
const Poco::Timespan kCloseWait(1, 0);
constexpr int kCloseWaitFrames = 4;

// A connected peer that stays silent is dropped after the server's 60-second request
// timeout. The TLS socket waits out its receive timeout once in the read and once
// more in its retry poll, so half of it is set.
const Poco::Timespan kSilentPeerTimeout(30, 0);

// Size of the buffer the first request frame is read into.
constexpr int kFirstFrameBuffer = 102400;

}  // namespace harbseal
