// The owner of a connection's other end, from the kernel's socket table, and the
// rule that serves only the agent's own account and root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "app/LocalUserFilter.h"
#include "platform/SocketOwner.h"

namespace harbseal {
namespace {

// Closes the descriptor when the scope ends, also when a failed ASSERT leaves the test early. A
// failed socket or accept call leaves -1, which is not closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the port in host byte order. Port 0 lets the kernel pick a free one, so tests do not
// collide on a fixed port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

TEST(SocketOwner, FindsTheOwnerOfBothEndsOfALoopbackConnection) {
  Fd listening(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(listening.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening.fd, 1), 0);
  socklen_t length = sizeof address;
  // Reads back the port the kernel chose; until now address holds 0, and the connect below needs
  // the real one.
  ASSERT_EQ(::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  // The listen queue completes the connection before accept is called, so one thread can play both
  // ends.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted(::accept(listening.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);

  // Seen from the accepted socket the peer is the client, and the other way round. This process
  // holds both, so each lookup must give its own effective user.
  for (int fd : {accepted.fd, client.fd}) {
    const SocketOwner owner = peerSocketOwner(fd);
    ASSERT_EQ(owner.found, SocketOwner::Found::Owner) << owner.error;
    EXPECT_EQ(owner.uid, ::geteuid());
  }
}

TEST(SocketOwner, AnAddressPairNobodyHoldsIsNotLocal) {
  Fd listening(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(listening.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The port is bound but nothing is connected from it to port 1.
  sockaddr_storage source{};
  sockaddr_storage destination{};
  // The lookup takes the generic address type, so the IPv4 address is copied into zeroed storage.
  std::memcpy(&source, &address, sizeof address);
  sockaddr_in other = loopback(1);
  std::memcpy(&destination, &other, sizeof other);
  const SocketOwner owner = tcpSocketOwner(source, destination);
  EXPECT_EQ(owner.found, SocketOwner::Found::NotLocal) << owner.error;
}

// A known owner is served only if it is the agent's account or root: 1000 and 0 pass, 1001 does
// not. An end that is not local is served only when the connection is not loopback, since a
// loopback peer must have a local owner. An unknown owner is refused either way.
TEST(LocalUserFilter, ServesTheAgentsAccountAndRootOnly) {
  const uid_t agent = 1000;
  auto owned = [](uid_t uid) {
    SocketOwner owner;
    owner.found = SocketOwner::Found::Owner;
    owner.uid = uid;
    return owner;
  };
  SocketOwner notLocal;
  notLocal.found = SocketOwner::Found::NotLocal;
  SocketOwner unknown;
  unknown.found = SocketOwner::Found::Unknown;
  struct Case {
    SocketOwner owner;
    bool loopback;
    bool served;
  };
  const Case cases[] = {
      {owned(agent), true, true},     {owned(0), true, true},       {owned(1001), true, false},
      {owned(65534), false, false},   {notLocal, false, true},      {notLocal, true, false},
      {unknown, true, false},         {unknown, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(servesConnectionOf(c.owner, c.loopback, agent), c.served)
        << "found " << static_cast<int>(c.owner.found) << " uid " << c.owner.uid << " loopback " << c.loopback;
}

}  // namespace
}  // namespace harbseal
