/*
 * Decides whether an accepted connection is served, from the owner of the socket at its other end
 * and from whether the peer address is loopback. accept gathers both facts, servesConnectionOf
 * judges them without touching the socket, and logRefusal counts a refusal under the owner's uid.
 * A connection that passes goes on to the next filter, which has the last word.
 */
#include "app/LocalUserFilter.h"

#include <Poco/Format.h>
#include <Poco/Net/SocketAddress.h>
#include <unistd.h>

namespace harbseal {
namespace {

bool isLoopback(const Poco::Net::SocketAddress& address) {
  const Poco::Net::IPAddress host = address.host();
  if (host.isLoopback()) return true;
  // ::ffff:127.x.y.z, an IPv4 loopback peer of a socket that listens on IPv6.
  return host.isIPv4Mapped() && host.toString().find("::ffff:127.") == 0;
}

}  // namespace

bool servesConnectionOf(const SocketOwner& owner, bool peerIsLoopback, uid_t agentUid) {
  switch (owner.found) {
    case SocketOwner::Found::Owner:
      return owner.uid == agentUid || owner.uid == 0;
    case SocketOwner::Found::NotLocal:
      // A loopback peer not in the table cannot be told apart from another account.
      return !peerIsLoopback;
    // Refused even when the peer address is not a loopback one.
    case SocketOwner::Found::Unknown:
      return false;
  }
  return false;
}

LocalUserFilter::LocalUserFilter(Poco::Net::TCPServerConnectionFilter::Ptr next, Poco::Logger& logger)
    : next_(std::move(next)), logger_(logger), agentUid_(::geteuid()) {}

bool LocalUserFilter::accept(const Poco::Net::StreamSocket& socket) {
  const SocketOwner owner = peerSocketOwner(socket.impl()->sockfd());
  // Stays true when the peer address cannot be read: a peer not found in the socket table is then
  // refused rather than let through.
  bool loopback = true;
  std::string peer = "an unknown peer";
  try {
    const Poco::Net::SocketAddress address = socket.peerAddress();
    loopback = isLoopback(address);
    peer = address.toString();
  } catch (const Poco::Exception&) {
  }
  if (!servesConnectionOf(owner, loopback, agentUid_)) {
    logRefusal(peer, owner);
    return false;
  }
  // Without a next filter the owner check alone decides.
  return !next_ || next_->accept(socket);
}

void LocalUserFilter::logRefusal(const std::string& peer, const SocketOwner& owner) {
  const bool known = owner.found == SocketOwner::Found::Owner;
  // Owners that cannot be told share the key "unknown", which cannot clash with an account's key,
  // as those begin with "uid ".
  const int count = refusals_.note(known ? "uid " + std::to_string(owner.uid) : "unknown", RefusalCounter::Clock::now());
  if (count == 0) return;
  if (known)
    logger_.warning(Poco::format("Refused connections of user %u, who does not run the agent: %d since the last "
                                 "line, the latest from %s",
                                 static_cast<unsigned>(owner.uid), count, peer));
  else
    logger_.warning(Poco::format("Refused connections whose local account cannot be told (%s): %d since the last "
                                 "line, the latest from %s",
                                 owner.error.empty() ? std::string("not in the socket table") : owner.error, count,
                                 peer));
}

}  // namespace harbseal
