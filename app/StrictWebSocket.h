#pragma once
// The server side of a WebSocket whose frames are read as RFC 6455 says: a client
// frame that is not masked, sets an RSV bit (no extension is agreed), has a reserved
// opcode, or is a control frame that is fragmented or longer than 125 bytes ends
// the connection with a protocol error (close code 1002). POCO's own reader takes
// all of these. So do frames a browser never sends here: a ping or a pong (the agent
// sends no pings), a continuation frame outside a fragmented message, and a new
// message inside one.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/WebSocket.h>

namespace harbseal {

class StrictWebSocket : public Poco::Net::WebSocket {
 public:
  // Answers the upgrade request as Poco::Net::WebSocket(request, response) does and
  // takes over its connection. Throws WebSocketException for a request that is no
  // WebSocket handshake, like POCO's.
  StrictWebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
};

// Why a frame whose first byte is `flags` (FIN, RSV, opcode) breaks RFC 6455 for a
// server that agreed no extension, or is one a browser does not send to the agent;
// `inMessage` when a data frame without FIN came before it. Null when it is fine.
const char* frameViolation(int flags, bool masked, long long payloadLength, bool inMessage);

}  // namespace harbseal
