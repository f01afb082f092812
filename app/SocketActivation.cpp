/*
 * Turns the descriptor a service manager passed into a POCO server socket. The environment
 * variables are read and removed first, then the process id, the count and the descriptor itself
 * are checked, and only then is it wrapped. Because the variables are used up, a second call finds
 * nothing and returns none.
 */
#include "app/SocketActivation.h"

#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/NumberParser.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace harbseal {
namespace {

// The first passed descriptor, as the protocol fixes it (SD_LISTEN_FDS_START).
constexpr int kFirstPassedDescriptor = 3;

// POCO wraps a descriptor only through these protected members.
class PassedSocketImpl : public Poco::Net::ServerSocketImpl {
 public:
  explicit PassedSocketImpl(int fd) { reset(fd); }
};

class PassedServerSocket : public Poco::Net::ServerSocket {
 public:
  explicit PassedServerSocket(int fd) : ServerSocket(new PassedSocketImpl(fd), true) {}
};

std::string takeVariable(const char* name) {
  const char* value = std::getenv(name);
  // Copied before unsetenv, which may invalidate the pointer; an unset variable reads as empty.
  std::string text = value ? value : "";
  ::unsetenv(name);
  return text;
}

bool isListeningStreamSocket(int fd) {
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  // getsockopt overwrites length with the size it wrote, so it is set anew before each call.
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return false;
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

}  // namespace

std::optional<Poco::Net::ServerSocket> passedListeningSocket() {
  const std::string pid = takeVariable("LISTEN_PID");
  const std::string count = takeVariable("LISTEN_FDS");
  takeVariable("LISTEN_FDNAMES");
  Poco::UInt64 forProcess = 0;
  // A process with id 4712 that inherited LISTEN_PID=4711 gets none here, not an error.
  if (pid.empty() || !Poco::NumberParser::tryParseUnsigned64(pid, forProcess) ||
      forProcess != static_cast<Poco::UInt64>(::getpid()))
    return std::nullopt;
  unsigned passed = 0;
  // A count that is missing, not a number or 0 also means no socket was passed.
  if (!Poco::NumberParser::tryParseUnsigned(count, passed) || passed == 0) return std::nullopt;
  if (passed != 1)
    throw std::runtime_error("the service manager passed " + count +
                             " sockets; the agent serves one (ListenStream= once in harbseal.socket)");
  const int fd = kFirstPassedDescriptor;
  if (!isListeningStreamSocket(fd))
    throw std::runtime_error("the socket the service manager passed is no listening TCP socket");
  // Not handed on to programs the agent starts.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The subclass adds no members, so nothing is lost when it is converted to a plain ServerSocket.
  return PassedServerSocket(fd);
}

}  // namespace harbseal
