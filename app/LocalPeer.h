#pragma once
#include <string>

namespace Poco::Net {
class HTTPRequest;
}

namespace harbseal {

// The host part of a socket address text "host:port" ("[v6]:port" for IPv6).
std::string hostOfAddress(const std::string& addressText);

// Peers that may see the status page: this machine, or the host as seen from a
// virtual machine behind the usual NAT (10.0.2.2). The host is compared exactly.
bool isLocalPeer(const std::string& addressText);

// The request's Host header as the logs show it; empty when the request has none.
std::string hostHeader(const Poco::Net::HTTPRequest& request);

// Peers that may use the WebSocket services: the IPv4 loopback address 127.0.0.1
// only, compared exactly (127.0.0.12 and the rest of 127.0.0.0/8 are refused).
bool isWebSocketPeer(const std::string& addressText);

}  // namespace harbseal
