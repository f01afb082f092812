#include "app/ConnectionServer.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace harbseal {

// What the serving threads use: they keep it alive themselves, so that a thread
// still busy when the server is gone finishes safely.
struct ConnectionServer::Shared {
  using Clock = std::chrono::steady_clock;

  Shared() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd < 0) throw std::runtime_error("cannot create the accepting thread's event descriptor");
  }
  ~Shared() { ::close(wakeFd); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Wakes the accepting thread's poll().
  void wakeAcceptor() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
  }

  Poco::Net::TCPServerConnectionFactory::Ptr factory;
  const int wakeFd;
  std::mutex mutex;
  std::condition_variable queued;    // a connection came, or the server stops
  std::condition_variable finished;  // a serving thread ended
  std::deque<Poco::Net::StreamSocket> queue;
  int maxQueued = 0;
  int idle = 0;     // serving threads waiting for a connection
  int running = 0;  // serving threads not yet ended
  int refused = 0;
  int open = 0;  // connections queued or being served
  std::chrono::milliseconds idleLimit{0};
  Clock::time_point idleSince;
  bool stopping = false;

  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      queued.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) break;
      Poco::Net::StreamSocket socket = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      runConnection(socket);
      lock.lock();
      if (--open == 0 && idleLimit.count() > 0) {
        idleSince = Clock::now();
        wakeAcceptor();
      }
    }
    --running;
    finished.notify_all();
  }

  void runConnection(const Poco::Net::StreamSocket& socket) {
    // Whatever a connection throws ends that connection only.
    try {
      std::unique_ptr<Poco::Net::TCPServerConnection> connection(factory->createConnection(socket));
      connection->run();
    } catch (const Poco::Exception& e) {
      Poco::ErrorHandler::handle(e);
    } catch (const std::exception& e) {
      Poco::ErrorHandler::handle(e);
    } catch (...) {
      Poco::ErrorHandler::handle();
    }
  }
};

ConnectionServer::ConnectionServer(Poco::Net::TCPServerConnectionFactory::Ptr factory,
                                   const Poco::Net::ServerSocket& socket, int maxThreads, int maxQueued)
    : shared_(std::make_shared<Shared>()), socket_(socket) {
  shared_->factory = std::move(factory);
  shared_->maxQueued = maxQueued;
  servingThreads_.reserve(static_cast<size_t>(maxThreads));
}

ConnectionServer::~ConnectionServer() { stop(); }

void ConnectionServer::setConnectionFilter(Poco::Net::TCPServerConnectionFilter::Ptr filter) {
  filter_ = std::move(filter);
}

void ConnectionServer::setTlsContext(Poco::Net::Context::Ptr context) { tlsContext_ = std::move(context); }

void ConnectionServer::setIdleLimit(std::chrono::milliseconds limit, std::function<void()> onIdle) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->idleLimit = limit;
  onIdle_ = std::move(onIdle);
}

void ConnectionServer::start() {
  stopped_ = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->idleSince = Shared::Clock::now();
  }
  acceptorThread_.setName("accept");
  acceptorThread_.startFunc([this] { acceptLoop(); });
}

void ConnectionServer::stop() {
  if (stopped_.exchange(true)) return;
  shared_->wakeAcceptor();
  acceptorThread_.join();
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->stopping = true;
  shared_->open -= static_cast<int>(shared_->queue.size());
  shared_->queue.clear();
  shared_->queued.notify_all();
  shared_->finished.wait_for(lock, std::chrono::milliseconds(kStopWaitMilliseconds),
                             [this] { return shared_->running == 0; });
  lock.unlock();
  // Threads that ended are joined; a busy one is let go (detached with its
  // Poco::Thread) and ends with its connection.
  for (auto& thread : servingThreads_) thread->tryJoin(0);
  servingThreads_.clear();
}

int ConnectionServer::refusedConnections() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->refused;
}

int ConnectionServer::servingThreads() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->running;
}

void ConnectionServer::acceptLoop() {
  pollfd watched[2] = {{socket_.impl()->sockfd(), POLLIN, 0}, {shared_->wakeFd, POLLIN, 0}};
  while (!stopped_) {
    const int timeout = pollTimeout();
    if (timeout == 0) {
      // Called once: the owner ends the server.
      std::function<void()> onIdle = std::move(onIdle_);
      onIdle_ = nullptr;
      onIdle();
      continue;
    }
    watched[0].revents = watched[1].revents = 0;
    if (::poll(watched, 2, timeout) < 0) {
      if (errno != EINTR) Poco::Thread::sleep(10);
      continue;
    }
    if (watched[1].revents) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(shared_->wakeFd, &count, sizeof count);
    }
    if (watched[0].revents && !stopped_) accept();
  }
}

int ConnectionServer::pollTimeout() {
  if (!onIdle_) return -1;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->open > 0) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(shared_->idleSince + shared_->idleLimit -
                                                                 Shared::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

void ConnectionServer::accept() {
  try {
    Poco::Net::StreamSocket socket = socket_.acceptConnection();
    if (tlsContext_) socket = Poco::Net::SecureStreamSocket::attach(socket, tlsContext_);
    enqueue(socket);
  } catch (const Poco::Exception& e) {
    Poco::ErrorHandler::handle(e);
    // Out of descriptors, say: the waiting connection stays readable, so give
    // the serving threads time to close some instead of spinning.
    Poco::Thread::sleep(10);
  } catch (const std::exception& e) {
    Poco::ErrorHandler::handle(e);
  }
}

void ConnectionServer::enqueue(const Poco::Net::StreamSocket& socket) {
  Shared& shared = *shared_;
  {
    // Only this thread adds to the queue: a queue with room now still has it below.
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (static_cast<int>(shared.queue.size()) >= shared.maxQueued) {
      ++shared.refused;
      return;  // the socket closes with its last copy
    }
  }
  if (filter_ && !filter_->accept(socket)) return;
  Poco::Net::StreamSocket connection(socket);
  connection.setNoDelay(true);

  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.queue.push_back(std::move(connection));
  ++shared.open;
  // Each waiting thread takes one connection; start one more while there are more
  // connections than waiting threads and room for a thread.
  if (static_cast<int>(shared.queue.size()) > shared.idle &&
      servingThreads_.size() < servingThreads_.capacity()) {
    auto thread = std::make_unique<Poco::Thread>("serve");
    std::shared_ptr<Shared> keep = shared_;
    thread->startFunc([keep] { keep->serve(); });
    ++shared.running;
    servingThreads_.push_back(std::move(thread));
  }
  shared.queued.notify_one();
}

}  // namespace harbseal
