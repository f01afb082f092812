#pragma once
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Util/Application.h>

#include <memory>
#include <string>

#include "app/ConnectionLimits.h"
#include "platform/OriginPolicy.h"
#include "protocol/Request.h"
#include "protocol/Route.h"

namespace harbseal {

// Serves one WebSocket exchange: reads the request, has it parsed, gives it its
// token session, runs the service of the route and closes the connection. Pages of
// origins the user has not approved get a refusal instead of the service, and PIN
// guessing is slowed down per caller.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  // `route` is the row of the request's path, looked up once by the factory; null
  // for a path the table does not have.
  WebSocketRequestHandler(const Settings& settings, const Route* route) : route_(route) {
    request_.settings = &settings;
  }
  // Wipes what the request held of PINs, passwords and data.
  ~WebSocketRequestHandler() override;
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override;

  void readRequest(Poco::Util::Application& app, Poco::Net::WebSocket& ws, const std::string& uri);
  // Runs the route's service on the parsed request.
  void dispatchService(Poco::Util::Application& app, Poco::Net::WebSocket& ws, const Route& route);

 private:
  // Sends the refusal answer with one message; no service runs.
  void refuse(Poco::Logger& log, Poco::Net::WebSocket& ws, const char* code, const std::string& message);
  // Answers "EH0003" for a console route called by a page not of the agent's own.
  void refuseNotOwnPage(Poco::Util::Application& app, Poco::Net::WebSocket& ws, const Route& route);
  // Runs the route's service, through the PIN throttle when it tries a PIN.
  void serve(Poco::Util::Application& app, Poco::Net::WebSocket& ws, const Route& route);
  std::string throttleKey() const;
  // Gives the request's PIN source who asks, what for, and the waiting group.
  void preparePinSource(const Route& route);
  // Asks the user whether the refused page's origin may use the agent; true once
  // approved (and stored as the command line stores it).
  bool approvedInDialog(Poco::Logger& log);
  // Where this request's lines go: nowhere for a refused page (counted instead).
  Poco::Logger& logger(Poco::Util::Application& app) const;

  Request request_;
  const Route* route_;
  Caller caller_ = Caller::LocalProgram;
  std::string origin_;  // normalised when it is an origin, else as sent (cut)
  bool approvable_ = false;
  std::unique_ptr<WaitingSlot> waiting_;
  bool parsed_ = false;  // the request text was a JSON object
  bool notOwnPage_ = false;  // a page not of the agent's own on a console route
  bool quiet_ = false;   // a refused caller: its lines are counted, not written
};

// Whether the caller may use the route: a console route (OwnPagesOnly) is for the
// agent's own pages and local programs only; an unknown route is anyone's.
bool mayCallRoute(Caller caller, const Route* route);

// Whether a WebSocket request is refused before any service runs, as a page the user
// has not approved or another site's page on a console route is: its lines are not
// written; the refusals are counted and logged once a minute instead.
bool refusedUnlogged(Caller caller, const Route* route);

// Sends the close frame with `code` and closes the connection. With `awaitPeerClose`
// the peer's close frame is read first (briefly), so that nothing is left unread
// when the TCP connection closes and the browser sees a clean close.
void closeExchange(Poco::Net::WebSocket& ws, Poco::UInt16 code, bool awaitPeerClose);

// How long the closing handshake waits for the peer's close frame (the TLS socket
// waits out its receive timeout once in the read and once more in its retry poll),
// and how many other frames it reads past.
const Poco::Timespan kCloseWait(1, 0);
constexpr int kCloseWaitFrames = 4;

// Size of the buffer the first request frame is read into.
constexpr int kFirstFrameBuffer = 102400;

}  // namespace harbseal
