#include "app/ConnectionLimits.h"

#include <Poco/Format.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

namespace harbseal {
namespace {

struct ServedConnection {
  ConnectionDeadlines* deadlines = nullptr;
  const Poco::Net::StreamSocket* socket = nullptr;
};
thread_local ServedConnection served;

std::string peerOf(const Poco::Net::StreamSocket& socket) {
  try {
    return socket.peerAddress().toString();
  } catch (const Poco::Exception&) {
    return "an unknown peer";
  }
}

// An HTTP connection that tells its serving thread about its clock.
class DeadlineConnection : public Poco::Net::HTTPServerConnection {
 public:
  DeadlineConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                     Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                     std::shared_ptr<ConnectionDeadlines> deadlines)
      : HTTPServerConnection(socket, std::move(params), std::move(handlers)), deadlines_(std::move(deadlines)) {}

  void run() override {
    served = ServedConnection{deadlines_.get(), &socket()};
    try {
      if (requestBegins()) HTTPServerConnection::run();
    } catch (...) {
      end();
      throw;
    }
    end();
  }

 private:
  // Waits, without a clock of its own, until the peer sends its first bytes; the
  // quiet limit of the watch ends the wait for a peer that never does. The request
  // limit runs from those bytes on. For TLS, the handshake is done here so that a
  // second quiet wait can follow it: a browser may complete the handshake before
  // it asks its user, and send its request only once the user has answered.
  bool requestBegins() {
    if (!bytesCame() || !deadlines_->restart(socket())) return false;
    auto* tls = dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(socket().impl());
    if (!tls) return true;
    tls->completeHandshake();
    // The request may have come with the handshake's last bytes and be read already.
    if (tls->available() > 0) return true;
    deadlines_->armQuiet(socket());
    return bytesCame() && deadlines_->restart(socket());
  }

  bool bytesCame() {
    pollfd readable{socket().impl()->sockfd(), POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0)
      if (errno != EINTR) return false;
    return true;
  }

  void end() {
    deadlines_->disarm(socket());
    served = ServedConnection{};
  }
  std::shared_ptr<ConnectionDeadlines> deadlines_;
};

}  // namespace

ConnectionDeadlines::ConnectionDeadlines(Clock::duration limit, Clock::duration quietLimit, Poco::Logger& logger)
    : limit_(limit), quietLimit_(quietLimit), logger_(logger), thread_([this] { watch(); }) {}

ConnectionDeadlines::~ConnectionDeadlines() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ConnectionDeadlines::arm(const Poco::Net::StreamSocket& socket) { armFor(socket, limit_); }

void ConnectionDeadlines::armQuiet(const Poco::Net::StreamSocket& socket) { armFor(socket, quietLimit_); }

bool ConnectionDeadlines::restart(const Poco::Net::StreamSocket& socket) {
  bool earlier = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(socket.impl());
    if (found == entries_.end()) return false;
    found->second.deadline = Clock::now() + limit_;
    earlier = found->second.deadline < wakeAt_;
  }
  if (earlier) changed_.notify_all();
  return true;
}

void ConnectionDeadlines::armFor(const Poco::Net::StreamSocket& socket, Clock::duration limit) {
  bool earlier = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point deadline = Clock::now() + limit;
    entries_[socket.impl()] = Entry{socket, deadline};
    earlier = deadline < wakeAt_;
  }
  // The watch is woken only for a deadline before its own wake-up time, which
  // with a limit of a second or more never happens: a wake-up per connection
  // would cost every request a thread switch.
  if (earlier) changed_.notify_all();
}

void ConnectionDeadlines::disarm(const Poco::Net::StreamSocket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(socket.impl());
}

size_t ConnectionDeadlines::expired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expired_;
}

void ConnectionDeadlines::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // With connections waiting, sleeps one limit (a second when the limit is
    // shorter) unless a deadline comes first, so a connection armed meanwhile needs
    // no wake-up once the limit is a second or more. With none, sleeps until one
    // is armed: an idle agent never wakes.
    Clock::time_point next = now + std::max<Clock::duration>(limit_, kShortestSleep);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.deadline <= now) {
        // The line comes first: once the socket is shut, its peer may look for it.
        logger_.information(Poco::format("Request deadline passed, closing the connection from %s",
                                         peerOf(it->second.socket)));
        // shutdown() wakes the serving thread's read and leaves closing the
        // descriptor to the connection's owner.
        ::shutdown(it->second.socket.impl()->sockfd(), SHUT_RDWR);
        ++expired_;
        it = entries_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (entries_.empty()) {
      wakeAt_ = Clock::time_point::max();
      changed_.wait(lock);
    } else {
      wakeAt_ = next;
      changed_.wait_until(lock, next);
    }
  }
}

void requestHasArrived() {
  if (served.deadlines) served.deadlines->disarm(*served.socket);
}

void awaitingNextRequest() {
  if (served.deadlines) served.deadlines->arm(*served.socket);
}

bool DeadlineFilter::accept(const Poco::Net::StreamSocket& socket) {
  deadlines_->armQuiet(socket);
  return true;
}

Poco::Net::TCPServerConnection* DeadlineConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
  return new DeadlineConnection(socket, params_, handlers_, deadlines_);
}

bool WaitingRequests::enter(const std::string& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& count = counts_[group];
  if (count >= max_) return false;
  ++count;
  return true;
}

void WaitingRequests::leave(const std::string& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = counts_.find(group);
  if (found == counts_.end()) return;
  if (--found->second <= 0) counts_.erase(found);
}

int WaitingRequests::waiting(const std::string& group) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = counts_.find(group);
  return found == counts_.end() ? 0 : found->second;
}

WaitingRequests& waitingRequests() {
  // Never destroyed: serving threads may still end their connections at exit.
  static WaitingRequests* counts = new WaitingRequests(kMaxWaitingPerGroup);
  return *counts;
}

}  // namespace harbseal
