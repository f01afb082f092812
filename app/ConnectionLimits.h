#pragma once
// Bounds on how long and how many connections may hold a serving thread before
// their request is in.
//
// Deadline: a connection has one deadline for everything from its first byte to its
// request (TLS handshake, HTTP request head, WebSocket upgrade and first frame),
// however slowly or steadily its bytes come. A watch thread shuts down the socket of
// a connection whose deadline passes, which ends any read the serving thread is
// blocked in. A keep-alive connection gets a new deadline for its next request.
//
// Quiet wait: before its TLS handshake and again before its HTTP request, a
// connection that sends nothing at all may wait for the longer quiet limit. A
// browser connects first and then asks its user whether the page may reach this
// machine; it sends nothing until the user has answered, and the page's own call,
// not the agent, decides how long that may take.
//
// Waiting WebSockets: at most kMaxWaitingPerGroup upgraded connections of one group
// of pages may wait for their first frame at once.
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace harbseal {

class ConnectionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionDeadlines(Clock::duration limit, Clock::duration quietLimit, Poco::Logger& logger);
  ~ConnectionDeadlines();
  ConnectionDeadlines(const ConnectionDeadlines&) = delete;
  ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

  // Starts (or starts again) the clock of a connection. The watch keeps its own
  // reference to the socket while the clock runs, so the descriptor it may shut
  // down is never one that was closed and reused meanwhile.
  void arm(const Poco::Net::StreamSocket& socket);
  // Starts the clock with the quiet limit: the connection has sent nothing yet.
  void armQuiet(const Poco::Net::StreamSocket& socket);
  // Starts the clock again with the request limit when it is still running; false
  // when it ran out (the watch has shut the socket down).
  bool restart(const Poco::Net::StreamSocket& socket);
  // Stops the clock: the request is in, or the connection is ending. Every path
  // that closes a socket calls this first.
  void disarm(const Poco::Net::StreamSocket& socket);

  Clock::duration limit() const { return limit_; }
  Clock::duration quietLimit() const { return quietLimit_; }
  // Connections cut so far.
  size_t expired() const;

 private:
  struct Entry {
    Poco::Net::StreamSocket socket;
    Clock::time_point deadline;
  };
  void watch();
  void armFor(const Poco::Net::StreamSocket& socket, Clock::duration limit);

  static constexpr std::chrono::seconds kShortestSleep{1};

  const Clock::duration limit_;
  const Clock::duration quietLimit_;
  Poco::Logger& logger_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const Poco::Net::SocketImpl*, Entry> entries_;
  size_t expired_ = 0;
  bool stopping_ = false;
  // When the watch wakes next (it also wakes when notified).
  Clock::time_point wakeAt_ = Clock::time_point::min();
  std::thread thread_;
};

// For code on a serving thread: the clock of the connection this thread serves
// (nothing happens on a thread that serves none).
void requestHasArrived();
void awaitingNextRequest();

// Starts every accepted connection's clock, with the quiet limit.
class DeadlineFilter : public Poco::Net::TCPServerConnectionFilter {
 public:
  explicit DeadlineFilter(std::shared_ptr<ConnectionDeadlines> deadlines) : deadlines_(std::move(deadlines)) {}
  bool accept(const Poco::Net::StreamSocket& socket) override;

 private:
  std::shared_ptr<ConnectionDeadlines> deadlines_;
};

// HTTP connections whose serving thread knows its connection's clock, and which
// stop the clock when they end. The clocks are shared with every connection, since
// serving threads may finish their connection after the server object is gone.
class DeadlineConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  DeadlineConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                            Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                            std::shared_ptr<ConnectionDeadlines> deadlines)
      : params_(std::move(params)), handlers_(std::move(handlers)), deadlines_(std::move(deadlines)) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

 private:
  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
  std::shared_ptr<ConnectionDeadlines> deadlines_;
};

// Counts the upgraded WebSockets of each group that are waiting for their request.
class WaitingRequests {
 public:
  explicit WaitingRequests(int maxPerGroup) : max_(maxPerGroup) {}
  // False when the group already has its maximum waiting.
  bool enter(const std::string& group);
  void leave(const std::string& group);
  int waiting(const std::string& group) const;

 private:
  const int max_;
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

constexpr int kMaxWaitingPerGroup = 4;

// The count of this process.
WaitingRequests& waitingRequests();

// One place in a group's count, given back when it goes out of scope or on release().
class WaitingSlot {
 public:
  WaitingSlot(WaitingRequests& counts, std::string group)
      : counts_(counts), group_(std::move(group)), held_(counts_.enter(group_)) {}
  ~WaitingSlot() { release(); }
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) counts_.leave(group_);
    held_ = false;
  }

 private:
  WaitingRequests& counts_;
  std::string group_;
  bool held_;
};

}  // namespace harbseal
