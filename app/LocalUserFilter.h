#pragma once
// Serves only the account that runs the agent, and root.
//
// Every accepted connection's other end is looked up in the kernel's socket table
// (platform/SocketOwner.h) before anything is read from it; a connection of another
// local account, or one whose owner cannot be told, is closed before the TLS
// handshake. Peers that are not on this machine are left to the address checks
// that follow. Refusals are logged once per account per minute, with a count.
#include <Poco/Logger.h>
#include <Poco/Net/TCPServer.h>
#include <sys/types.h>

#include <string>

#include "app/RefusalLog.h"
#include "platform/SocketOwner.h"

namespace harbseal {

// Whether a connection whose other end was found as `owner` is served by an agent
// running as `agentUid`. `peerIsLoopback`: the peer address is a loopback address,
// whose socket is always on this machine.
bool servesConnectionOf(const SocketOwner& owner, bool peerIsLoopback, uid_t agentUid);

class LocalUserFilter : public Poco::Net::TCPServerConnectionFilter {
 public:
  // `next` sees the connections this filter lets through.
  LocalUserFilter(Poco::Net::TCPServerConnectionFilter::Ptr next, Poco::Logger& logger);
  bool accept(const Poco::Net::StreamSocket& socket) override;

 private:
  void logRefusal(const std::string& peer, const SocketOwner& owner);

  Poco::Net::TCPServerConnectionFilter::Ptr next_;
  Poco::Logger& logger_;
  const uid_t agentUid_;
  // Keyed by uid; owners that could not be told are counted together.
  RefusalCounter refusals_;
};

}  // namespace harbseal
