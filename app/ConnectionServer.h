#pragma once
// The accepting loop and the serving threads.
//
// One thread accepts connections; up to maxThreads serving threads take them from
// a queue of at most maxQueued waiting connections (one more is refused: closed at
// once, before its clock starts). A serving thread, once started, stays and waits
// for the next connection, so a connection costs one hand-over and no thread
// start-up; a thread pool that lets its threads go whenever the queue is empty
// starts one again for nearly every connection of a steady stream.
//
// Nothing wakes while no connection is open: the accepting thread blocks in poll()
// on the listening socket and an event descriptor that stop() (and, with an idle
// limit, the end of the last connection) signals; serving threads wait on a
// condition without a timeout.
#include <Poco/Net/Context.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace harbseal {

class ConnectionServer {
 public:
  ConnectionServer(Poco::Net::TCPServerConnectionFactory::Ptr factory, const Poco::Net::ServerSocket& socket,
                   int maxThreads, int maxQueued);
  // Stops if still running.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Sees every accepted connection first; a connection it refuses is closed.
  void setConnectionFilter(Poco::Net::TCPServerConnectionFilter::Ptr filter);
  // Accepted connections get TLS with this server context first: for a listening
  // socket that is a plain one (a socket passed in by the service manager).
  void setTlsContext(Poco::Net::Context::Ptr context);
  // Calls onIdle once, on the accepting thread, when no connection has been open
  // for the given time (counted from start() or from the end of the last one).
  // Set before start().
  void setIdleLimit(std::chrono::milliseconds limit, std::function<void()> onIdle);
  void start();
  // Stops accepting, closes the connections still queued, ends the idle serving
  // threads and gives busy ones up to kStopWaitMilliseconds to finish; those still busy then
  // finish on their own (they share what they use with nobody else).
  void stop();

  // Connections refused because the queue was full.
  int refusedConnections() const;
  // Serving threads started so far (they stay until stop).
  int servingThreads() const;

  static constexpr long kStopWaitMilliseconds = 10000;

 private:
  struct Shared;
  void acceptLoop();
  void accept();
  void enqueue(const Poco::Net::StreamSocket& socket);
  // How long poll() may wait: -1 (for ever) unless an idle limit is running.
  int pollTimeout();

  std::shared_ptr<Shared> shared_;
  Poco::Net::ServerSocket socket_;
  Poco::Net::TCPServerConnectionFilter::Ptr filter_;
  Poco::Net::Context::Ptr tlsContext_;
  std::function<void()> onIdle_;
  Poco::Thread acceptorThread_;
  std::vector<std::unique_ptr<Poco::Thread>> servingThreads_;
  std::atomic<bool> stopped_{true};
};

}  // namespace harbseal
