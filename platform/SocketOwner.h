#pragma once
// Which local account owns the other end of a TCP connection.
//
// The kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG, inet_diag: what
// `ss -e` shows as uid) find a socket by its exact address pair. The peer of an
// accepted connection is the socket whose source is the connection's peer address
// and whose destination is the connection's local address.
#include <sys/types.h>

#include <optional>
#include <string>

struct sockaddr_storage;

namespace harbseal {

struct SocketOwner {
  enum class Found {
    Owner,     // uid holds the owner's user id
    NotLocal,  // no socket of this machine has that address pair
    Unknown,   // the diagnostics could not be asked (error holds why)
  };
  Found found = Found::Unknown;
  uid_t uid = 0;
  std::string error;
};

// The owner of the socket at the other end of the connected socket `fd`.
SocketOwner peerSocketOwner(int fd);

// The owner of the TCP socket whose source is `source` and destination `destination`
// (both IPv4 or both IPv6).
SocketOwner tcpSocketOwner(const sockaddr_storage& source, const sockaddr_storage& destination);

}  // namespace harbseal
