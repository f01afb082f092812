#include "app/StrictWebSocket.h"

#include <Poco/Format.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/String.h>

namespace harbseal {
namespace {

using Poco::Net::WebSocket;
using Poco::Net::WebSocketException;

// POCO's frame reader with the checks of RFC 6455 section 5 before any payload is
// read.
class StrictFrameReader : public Poco::Net::WebSocketImpl {
 public:
  StrictFrameReader(Poco::Net::StreamSocketImpl* socket, Poco::Net::HTTPSession& session)
      : WebSocketImpl(socket, session, false) {}

  int receiveBytes(void* buffer, int length, int) override {
    char mask[4];
    bool masked = false;
    const int payloadLength = receiveHeader(mask, masked);
    const int flags = frameFlags();
    // Nothing could be read: the peer has gone. The two bytes 0x00 0x00 read the same
    // (an unmasked empty continuation); they end the connection just as well.
    if (flags == 0 && !masked && payloadLength <= 0) return payloadLength;
    if (const char* violation = frameViolation(flags, masked, payloadLength, messageOpen_))
      throw WebSocketException(violation, WebSocket::WS_ERR_INCOMPLETE_FRAME);
    // A data frame without FIN opens a message that continuation frames carry on.
    if (!(flags & 0x08)) messageOpen_ = !(flags & WebSocket::FRAME_FLAG_FIN);
    if (payloadLength <= 0) return payloadLength;
    if (payloadLength > length)
      throw WebSocketException(Poco::format("Insufficient buffer for payload size %d", payloadLength),
                               WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
    return receivePayload(static_cast<char*>(buffer), payloadLength, mask, masked);
  }

 protected:
  ~StrictFrameReader() override = default;

 private:
  bool messageOpen_ = false;
};

}  // namespace

const char* frameViolation(int flags, bool masked, long long payloadLength, bool inMessage) {
  if (!masked) return "Protocol error: a client frame is not masked";
  if (flags & 0x70) return "Protocol error: RSV bits set without an extension";
  const int opcode = flags & 0x0F;
  const bool control = (opcode & 0x08) != 0;
  if ((opcode >= 0x3 && opcode <= 0x7) || opcode >= 0xB) return "Protocol error: reserved opcode";
  if (control && !(flags & WebSocket::FRAME_FLAG_FIN)) return "Protocol error: fragmented control frame";
  if (control && payloadLength > 125) return "Protocol error: control frame longer than 125 bytes";
  // The agent sends no pings, so a browser has nothing to answer with a pong and
  // never pings on its own: such a frame is no part of a page's exchange.
  if (opcode == WebSocket::FRAME_OP_PING || opcode == WebSocket::FRAME_OP_PONG)
    return "Protocol error: ping or pong from the client";
  if (opcode == WebSocket::FRAME_OP_CONT && !inMessage) return "Protocol error: continuation frame outside a message";
  if ((opcode == WebSocket::FRAME_OP_TEXT || opcode == WebSocket::FRAME_OP_BINARY) && inMessage)
    return "Protocol error: a new message before the last one ended";
  return nullptr;
}

StrictWebSocket::StrictWebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : WebSocket([&]() -> Poco::Net::StreamSocket {
        // The handshake as POCO's WebSocket::accept makes it, with the strict reader.
        if (!request.hasToken("Connection", "upgrade") || Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
          throw WebSocketException("No WebSocket handshake", WS_ERR_NO_HANDSHAKE);
        const std::string version = request.get("Sec-WebSocket-Version", "");
        if (version.empty())
          throw WebSocketException("Missing Sec-WebSocket-Version in handshake request", WS_ERR_HANDSHAKE_NO_VERSION);
        if (version != WEBSOCKET_VERSION)
          throw WebSocketException("Unsupported WebSocket version requested", version,
                                   WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
        std::string key = request.get("Sec-WebSocket-Key", "");
        Poco::trimInPlace(key);
        if (key.empty()) throw WebSocketException("Missing Sec-WebSocket-Key in handshake request", WS_ERR_HANDSHAKE_NO_KEY);
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
        response.set("Upgrade", "websocket");
        response.set("Connection", "Upgrade");
        response.set("Sec-WebSocket-Accept", computeAccept(key));
        response.setContentLength(Poco::Net::HTTPResponse::UNKNOWN_CONTENT_LENGTH);
        response.send().flush();
        auto& requestImpl = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
        Poco::Net::StreamSocket detached = requestImpl.detachSocket();
        return Poco::Net::StreamSocket(new StrictFrameReader(
            static_cast<Poco::Net::StreamSocketImpl*>(detached.impl()), requestImpl.session()));
      }()) {}

}  // namespace harbseal
