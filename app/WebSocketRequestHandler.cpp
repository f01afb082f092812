#include "app/WebSocketRequestHandler.h"

#include <Poco/Format.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>

#include <openssl/crypto.h>

#include <memory>
#include <vector>

#include "app/HeaderLog.h"
#include "app/LocalPeer.h"
#include "app/RefusalLog.h"
#include "app/RouteTable.h"
#include "app/StrictWebSocket.h"
#include "keys/guard/PinThrottle.h"
#include "platform/DialogWords.h"
#include "platform/ProcessSecrets.h"
#include "protocol/CallerCodes.h"
#include "protocol/ServiceCall.h"
#include "services/InfoServices.h"
#include "util/Log.h"
#include "util/ServerLog.h"

namespace harbseal {

using Poco::Net::WebSocket;
using Poco::Net::WebSocketException;

namespace {

// Longest origin text that goes into a message or a log line as it was sent.
constexpr size_t kMaxOriginText = 256;

void sendText(WebSocket& ws, const std::string& text) {
  LogBatch::flushCurrent();
  ws.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_TEXT);
}

// The group whose waiting WebSockets are counted together: each allowed origin on
// its own; all refused pages as one, so that a site cannot take every serving
// thread by spreading its pages over many origins; none for local programs.
std::string waitingGroup(Caller caller, const std::string& origin) {
  switch (caller) {
    case Caller::LocalProgram: return std::string();
    case Caller::RefusedPage: return "refused pages";
    default: return "origin " + origin;
  }
}

// Refusals of pages the user has not approved and of groups with too many waiting.
RefusalCounter& refusedCallers() {
  static RefusalCounter* counter = new RefusalCounter;
  return *counter;
}

// Takes nothing: the lines of a refused page's requests.
Poco::Logger& silentLogger() {
  static Poco::Logger& silent = [] () -> Poco::Logger& {
    Poco::Logger& logger = Poco::Logger::get("harbseal.refused");
    logger.setLevel(0);
    return logger;
  }();
  return silent;
}

// A place among the waiting requests of the group, for a request that waits for
// the user's dialog: null when the group has its maximum waiting.
PinSource::WaitingPlace waitingPlaceIn(const std::string& group) {
  if (group.empty()) return nullptr;
  return [group]() -> std::shared_ptr<void> {
    auto slot = std::make_shared<WaitingSlot>(waitingRequests(), group);
    if (!slot->held()) return nullptr;
    return slot;
  };
}

// Reports the request's PIN outcome to the throttle on every path out of the service.
class PinAttempt {
 public:
  PinAttempt(std::string caller, const PinTries& tries) : caller_(std::move(caller)), tries_(tries) {}
  ~PinAttempt() { pinThrottle().finish(caller_, tries_.outcome(), PinThrottle::Clock::now()); }
  PinAttempt(const PinAttempt&) = delete;
  PinAttempt& operator=(const PinAttempt&) = delete;

 private:
  std::string caller_;
  const PinTries& tries_;
};

}  // namespace

bool mayCallRoute(Caller caller, const Route* route) {
  return !route || route->flag != RouteFlag::OwnPagesOnly || caller == Caller::LocalProgram ||
         caller == Caller::OwnPage;
}

bool refusedUnlogged(Caller caller, const Route* route) {
  return caller == Caller::RefusedPage || !mayCallRoute(caller, route);
}

WebSocketRequestHandler::~WebSocketRequestHandler() {
  for (std::string* secret : {&request_.text, &request_.pin, &request_.newPin, &request_.data, &request_.sign})
    wipe(*secret);
}

void WebSocketRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response) {
  // The exchange's whole trace goes out in one write when it ends.
  LogBatch batch;
  Poco::Util::Application& app = Poco::Util::Application::instance();
  request_.hasOrigin = request.has("Origin");
  request_.origin = request.get("Origin", "");
  caller_ = originPolicy().classify(request_.hasOrigin, request_.origin);
  notOwnPage_ = !mayCallRoute(caller_, route_);
  // A page the user has not approved, or another site's page calling a console
  // route, is logged once a minute with a count, not request by request: it could
  // otherwise grow the log as fast as it can ask.
  quiet_ = refusedUnlogged(caller_, route_);
  Poco::Logger& log = logger(app);
  logInformation(log, cutLogLine("Request from " + request.clientAddress().toString() + ": " +
                                 request.getMethod() + " " + request.getURI() + " " + request.getVersion()));
  for (const auto& header : request) logInformation(log, headerLogLine(header.first, header.second));
  logInformation(log, std::string(71, '='));
  logInformation(log, cutLogLine("HOST=" + hostHeader(request)));
  logInformation(log, cutLogLine("PARSE PARAMETER=" + request.getURI()));
  logInformation(log, std::string(71, '-'));

  std::string peer = request.clientAddress().toString();
  if (!isWebSocketPeer(peer)) {
    logInformation(log, cutLogLine(Poco::format("Illegal WebSocket connection %s : %s, Reject", hostHeader(request), peer)));
    response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.setContentLength(0);
    // A refused upgrade ends the connection: kept alive, it would hold a serving
    // thread until its next request or its deadline.
    response.setKeepAlive(false);
    response.send();
    return;
  }

  std::optional<std::string> normal = normalizeOrigin(request_.origin);
  approvable_ = normal.has_value();
  origin_ = normal ? *normal : request_.origin.substr(0, kMaxOriginText);

  const std::string group = waitingGroup(caller_, origin_);
  if (!group.empty()) {
    waiting_ = std::make_unique<WaitingSlot>(waitingRequests(), group);
    if (!waiting_->held()) {
      if (const int count = refusedCallers().note("waiting " + group, RefusalCounter::Clock::now()))
        logInformation(app.logger(), cutLogLine(Poco::format(
                                         "Too many connections of %s waiting for their request, Reject (%d since the last line)",
                                         group, count)));
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS);
      response.setContentLength(0);
      response.setKeepAlive(false);
      response.send();
      return;
    }
  }

  try {
    StrictWebSocket ws(request, response);
    logInformation(log, Poco::format("WebSocket connection established. %s", request.getVersion()));
    // The exchange ends with a close frame whose code says how it went: 1000 after
    // the answer (or the "Service not implemented:" text). Without one, browsers
    // report every exchange as an abnormal closure (1006).
    Poco::UInt16 closeCode = WebSocket::WS_NORMAL_CLOSE;
    bool requestRead = true;
    try {
      readRequest(app, ws, request.getURI());
    } catch (const WebSocketException& e) {
      // A frame too large or cut short: part of it is still unread, so the peer's
      // close frame cannot be found after it.
      logError(log, e.displayText());
      closeCode = e.code() == WebSocket::WS_ERR_PAYLOAD_TOO_BIG ? WebSocket::WS_PAYLOAD_TOO_BIG
                                                                : WebSocket::WS_PROTOCOL_ERROR;
      requestRead = false;
    } catch (const Poco::TimeoutException& e) {
      logError(log, e.displayText());
      closeCode = WebSocket::WS_POLICY_VIOLATION;
      requestRead = false;
    } catch (const Poco::Exception& e) {
      // A request that is not a JSON object, or a failure no handler caught: no
      // answer, the connection ends, the server goes on.
      logError(log, e.displayText());
      closeCode = parsed_ ? WebSocket::WS_UNEXPECTED_CONDITION : WebSocket::WS_MALFORMED_PAYLOAD;
    } catch (const std::exception& e) {
      logError(log, e.what());
      closeCode = parsed_ ? WebSocket::WS_UNEXPECTED_CONDITION : WebSocket::WS_MALFORMED_PAYLOAD;
    }
    // The connection's clock must be stopped before its socket is closed.
    requestHasArrived();
    closeExchange(ws, closeCode, requestRead);
    logInformation(log, "WebSocket connection closed.");
  } catch (WebSocketException& e) {
    logError(log, e.displayText());
    switch (e.code()) {
      case WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION:
        response.set("Sec-WebSocket-Version", WebSocket::WEBSOCKET_VERSION);
        [[fallthrough]];
      case WebSocket::WS_ERR_NO_HANDSHAKE:
      case WebSocket::WS_ERR_HANDSHAKE_NO_VERSION:
      case WebSocket::WS_ERR_HANDSHAKE_NO_KEY:
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
        break;
      default:
        break;
    }
  } catch (const Poco::Exception& e) {
    logError(log, e.displayText());
  }
}

void closeExchange(WebSocket& ws, Poco::UInt16 code, bool awaitPeerClose) {
  try {
    ws.shutdown(code);
    if (awaitPeerClose) {
      // RFC 6455: the server closes the TCP connection once the peer has answered
      // the close frame. Frames that come before the answer are dropped; a peer
      // that neither answers nor hangs up is waited for kCloseWait at most.
      ws.setReceiveTimeout(kCloseWait);
      char buffer[256];
      for (int frames = 0; frames < kCloseWaitFrames; ++frames) {
        int flags = 0;
        int n = ws.receiveFrame(buffer, sizeof buffer, flags);
        if (n <= 0 && flags == 0) break;
        if ((flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE) break;
      }
    }
  } catch (const Poco::Exception&) {
    // The peer is gone or sent something else: the connection ends all the same.
  }
  ws.close();
}

void WebSocketRequestHandler::readRequest(Poco::Util::Application& app, WebSocket& ws,
                                          const std::string& uri) {
  Poco::Logger& log = logger(app);
  logInformation(log, cutLogLine(Poco::format("DO service : %s", uri)));
  // The request's error lines start empty; failures bring theirs.
  request_.errorLines.clear();
  request_.text.clear();
  request_.frameFlags = 1;

  {
    // Left uninitialised: filling 100 KB with zeros for a request of a few hundred
    // bytes cost more than reading it.
    std::unique_ptr<char[]> buffer(new char[kFirstFrameBuffer]);
    int flags = 0;
    int n = ws.receiveFrame(buffer.get(), kFirstFrameBuffer, flags);
    request_.frameFlags = flags;
    logInformation(log, Poco::format("receiveBytes size=%d,flag=%x", n, static_cast<unsigned>(flags)));
    if (n > 0) request_.text.append(buffer.get(), static_cast<size_t>(n));
    // The frame may hold a PIN: only the request's own copy stays, and it is wiped
    // when the request ends.
    if (n > 0) OPENSSL_cleanse(buffer.get(), static_cast<size_t>(n));
  }

  // A second frame that has already arrived belongs to the request too; frames with
  // an empty payload are skipped over.
  while (ws.available() > 0 && (request_.frameFlags & 0x0F) != WebSocket::FRAME_OP_CLOSE) {
    int available = ws.available();
    std::vector<char> block(static_cast<size_t>(available) + 64);
    int flags = 0;
    int n = ws.receiveFrame(block.data(), available, flags);
    request_.frameFlags = flags;
    if (n > 0) request_.text.append(block.data(), static_cast<size_t>(n));
    OPENSSL_cleanse(block.data(), block.size());
    logInformation(log, Poco::format("Frame received flag=[%d]", flags));
    logInformation(log, Poco::format("Frame received length=[%d]", n));
    if (flags == 0) break;
    if (n > 0 && (flags & 0x0F) != WebSocket::FRAME_OP_CLOSE) break;
  }
  // The request is in: the service may take as long as it needs.
  requestHasArrived();
  if (waiting_) waiting_->release();

  if (request_.text.empty()) return;

  // The status route is how a refused page learns that it must be approved.
  if (caller_ == Caller::RefusedPage && uri != kStatusRoute && approvedInDialog(app.logger())) {
    caller_ = Caller::AllowedPage;
    quiet_ = false;
  }
  if (caller_ == Caller::RefusedPage && uri != kStatusRoute) {
    if (const int count = refusedCallers().note("origin " + origin_, RefusalCounter::Clock::now()))
      logInformation(app.logger(),
                     cutLogLine(Poco::format("Origin not allowed: %s, Reject (%d since the last line)", origin_, count)));
    if (approvable_) originPolicy().approvals().notePending(origin_);
    refuse(log, ws, kOriginRefusedCode, originRefusedMessage(origin_, approvable_, originPolicy().port()));
    return;
  }

  request_.parseRequest(request_.text);
  parsed_ = true;
  if (route_ && route_->handler && notOwnPage_) {
    refuseNotOwnPage(app, ws, *route_);
  } else if (route_ && route_->handler) {
    serve(app, ws, *route_);
  } else {
    std::string text = "Service not implemented:" + uri;
    logInformation(log, cutLogLine(text));
    sendText(ws, text);
  }
}

Poco::Logger& WebSocketRequestHandler::logger(Poco::Util::Application& app) const {
  return quiet_ ? silentLogger() : app.logger();
}

std::string WebSocketRequestHandler::throttleKey() const {
  return caller_ == Caller::LocalProgram ? std::string("local programs") : "origin " + origin_;
}

bool WebSocketRequestHandler::approvedInDialog(Poco::Logger& log) {
  const Settings& settings = *request_.settings;
  OriginPolicy& policy = originPolicy();
  if (!approvable_ || !approvalIsAsked(policy, settings, origin_))
    return false;
  // One question per site and interval: new subdomains of a site cannot raise one
  // dialog after another.
  if (!policy.claimApprovalDialog(origin_, OriginPolicy::Clock::now())) return false;
  DialogQueue queue(settings.pinDialog, waitingPlaceIn(waitingGroup(caller_, origin_)), DialogKind::Approval);
  if (!queue.held()) return false;
  // Another request of the origin may have had its answer while this one waited.
  if (policy.approvals().isApproved(origin_)) return true;
  if (policy.refusedThisRun(origin_)) return false;
  DialogText text;
  text.title = "Harbseal";
  text.description = dialogText(DialogPhrase::ApproveSite, {origin_}) + "\n" +
                     dialogText(DialogPhrase::ApprovalKept, {origin_});
  text.ok = dialogText(DialogPhrase::Allow);
  text.cancel = dialogText(DialogPhrase::Deny);
  switch (askConfirmation(settings.pinDialog, text)) {
    case DialogResult::Answered:
      try {
        policy.approvals().approve(origin_);
        logInformation(log, cutLogLine("Origin approved by the user: " + origin_));
      } catch (const std::exception& e) {
        // The user's answer holds for this request even when it cannot be kept.
        logInformation(log, cutLogLine("Origin approved by the user, not saved: " + origin_ + ": " + e.what()));
      }
      return true;
    case DialogResult::Refused:
    case DialogResult::NoAnswer:
      policy.refuseForThisRun(origin_);
      logInformation(log, cutLogLine("Origin refused by the user for this run: " + origin_));
      return false;
    case DialogResult::NotShown: break;
  }
  return false;
}

void WebSocketRequestHandler::preparePinSource(const Route& route) {
  const std::string caller = caller_ == Caller::LocalProgram ? dialogText(DialogPhrase::LocalProgram) : origin_;
  request_.pinSource.prepare(request_.settings->pinDialog, caller, operationInWords(route),
                             waitingPlaceIn(waitingGroup(caller_, origin_)), request_.pin);
  if (signsRequestData(route)) request_.pinSource.signs(request_.data);
}

void WebSocketRequestHandler::serve(Poco::Util::Application& app, WebSocket& ws, const Route& route) {
  if (route.takesPin) preparePinSource(route);
  // A request tries a PIN when it carries one or the user will be asked for it.
  if (!route.takesPin || !request_.pinSource.willTryPin(request_.pin)) {
    dispatchService(app, ws, route);
    return;
  }
  // Attempts of one caller that are still under way count as possible failures, so
  // parallel requests cannot try more PINs than the throttle allows.
  const std::string key = throttleKey();
  PinThrottle::Decision decision = pinThrottle().admit(key, PinThrottle::Clock::now());
  if (!decision.admitted) {
    app.logger().information(cutLogLine(Poco::format("PIN attempts of %s wait %d s, Reject", key, decision.secondsLeft)));
    refuse(app.logger(), ws, kPinWaitCode, pinWaitMessage(decision.secondsLeft));
    return;
  }
  PinAttempt attempt(key, request_.pinTries);
  dispatchService(app, ws, route);
}

void WebSocketRequestHandler::refuse(Poco::Logger& log, WebSocket& ws, const char* code, const std::string& message) {
  request_.success = false;
  request_.record(code, message.c_str());
  sendAnswer(request_, log, [&ws](const std::string& text) { sendText(ws, text); }, nullptr);
}

void WebSocketRequestHandler::refuseNotOwnPage(Poco::Util::Application& app, WebSocket& ws, const Route& route) {
  if (const int count = refusedCallers().note("not own page " + origin_, RefusalCounter::Clock::now()))
    logInformation(app.logger(), cutLogLine(Poco::format("Console route %s called by another site: %s, Reject (%d since the last line)",
                                                         std::string(route.path), origin_, count)));
  // The answer a service gives to a failed check: "func" of the route, the code alone.
  Exchange exchange{request_, silentLogger(), [&ws](const std::string& text) { sendText(ws, text); }, route};
  ServiceCall(exchange).failWith(kOwnPagesOnlyCode, ownPagesOnlyMessage());
}

void WebSocketRequestHandler::dispatchService(Poco::Util::Application& app, WebSocket& ws, const Route& route) {
  applyRouteFlag(route, request_);
  Exchange exchange{request_, app.logger(), [&ws](const std::string& text) { sendText(ws, text); }, route};
  route.handler(exchange);
}

}  // namespace harbseal
