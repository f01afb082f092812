/*
 * Judges a peer by the host part of its address text alone, whatever its port.
 */
#include "app/LocalPeer.h"

#include <Poco/Net/HTTPRequest.h>

namespace harbseal {

std::string hostOfAddress(const std::string& addressText) {
  // The last colon is the one before the port, as IPv6 has others: "[::1]:8443" gives "[::1]",
  // brackets kept.
  size_t colon = addressText.rfind(':');
  if (colon == std::string::npos) return addressText;
  return addressText.substr(0, colon);
}

bool isLocalPeer(const std::string& addressText) {
  std::string host = hostOfAddress(addressText);
  return host == "127.0.0.1" || host == "10.0.2.2" || host == "localhost";
}

std::string hostHeader(const Poco::Net::HTTPRequest& request) {
  return request.get(Poco::Net::HTTPRequest::HOST, "");
}

bool isWebSocketPeer(const std::string& addressText) { return hostOfAddress(addressText) == "127.0.0.1"; }

}  // namespace harbseal
