/*
 * Finds the user id behind the other end of a TCP connection by asking the kernel over a netlink
 * socket. peerSocketOwner reads both addresses of a connected socket, turns IPv4-mapped ones into
 * plain IPv4 and passes them on swapped; tcpSocketOwner sends one exact lookup and reads one
 * reply. A socket the kernel does not know gives NotLocal, while a failed call or an unusable
 * reply gives Unknown with the reason, so callers can tell the two apart.
 */
#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harbseal {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

SocketOwner failed(const char* what, int code) {
  SocketOwner owner;
  owner.found = SocketOwner::Found::Unknown;
  owner.error = std::string(what) + ": " + std::strerror(code);
  return owner;
}

// Copies the address and port of `address` into a diagnostics socket id (ports and
// addresses in network order, as the kernel keeps them).
void place(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  // `words` is a reference to the array, so sizeof covers all 16 bytes. An IPv4 address fills only
  // words[0] and the other three stay zero.
  std::memset(words, 0, sizeof words);
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

// An IPv4 peer of a socket that listens on IPv6 shows as ::ffff:a.b.c.d; its own
// socket is an IPv4 one, so the lookup asks for the IPv4 pair.
void unmapIpv4(sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return;
  const auto in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, sizeof in.sin_addr);
  std::memset(&address, 0, sizeof address);
  std::memcpy(&address, &in, sizeof in);
}

}  // namespace

SocketOwner tcpSocketOwner(const sockaddr_storage& source, const sockaddr_storage& destination) {
  // One request carries a single family for both addresses, and place() takes whatever is not
  // AF_INET for IPv6, so mixed or other families must stop here.
  if ((source.ss_family != AF_INET && source.ss_family != AF_INET6) || source.ss_family != destination.ss_family)
    return failed("socket owner", EAFNOSUPPORT);
  Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  // errno is read before `diag` is destroyed, so closing the descriptor cannot change the code
  // reported.
  if (diag.get() < 0) return failed("netlink socket", errno);
  // An answer that never comes must not hold the accepting thread.
  timeval wait{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // The length counts header and request together: 16 + 56 = 72 bytes.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket with this exact id.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<__u8>(source.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  // The cookie would name one particular socket; it is not known here, so the addresses and ports
  // alone decide.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  place(source, query.request.id.idiag_sport, query.request.id.idiag_src);
  place(destination, query.request.id.idiag_dport, query.request.id.idiag_dst);

  // nl_pid stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return failed("netlink send", errno);

  alignas(nlmsghdr) char buffer[8192];
  const ssize_t length = ::recv(diag.get(), buffer, sizeof buffer, 0);
  // When the one-second wait runs out, recv fails with EAGAIN and the result is Unknown.
  if (length < 0) return failed("netlink receive", errno);
  auto* message = reinterpret_cast<nlmsghdr*>(buffer);
  int remaining = static_cast<int>(length);
  for (; NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // The kernel reports errors as negative errno values. ENOENT is a real answer, that no such
      // socket exists here, and so not a failure.
      if (error->error == -ENOENT) {
        SocketOwner owner;
        owner.found = SocketOwner::Found::NotLocal;
        return owner;
      }
      // The sign is turned back for strerror; a code of 0 is an acknowledgement without a socket,
      // reported as EPROTO.
      return failed("socket diagnostics", error->error < 0 ? -error->error : EPROTO);
    }
    // The length check makes sure the whole inet_diag_msg was received before its uid is read.
    if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      SocketOwner owner;
      owner.found = SocketOwner::Found::Owner;
      owner.uid = found->idiag_uid;
      return owner;
    }
  }
  return failed("socket diagnostics", EPROTO);
}

SocketOwner peerSocketOwner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) < 0) return failed("getsockname", errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) < 0) return failed("getpeername", errno);
  // Both ends are converted, so that a mapped pair reaches the lookup as AF_INET on both sides and
  // passes its family check.
  unmapIpv4(local);
  unmapIpv4(peer);
  // The other end's source is our peer address, its destination our local one.
  return tcpSocketOwner(peer, local);
}

}  // namespace harbseal
