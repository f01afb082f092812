#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/ConnectionServer.h"

using namespace std::chrono_literals;
using harbseal::ConnectionServer;

namespace {

// Connections that answer one byte with the same byte, after the gate opens; a
// "!" makes the connection throw instead.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;
  std::set<std::thread::id> threads;
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    opened.wait(lock, [this] { return open; });
  }
  void set(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    open = value;
    opened.notify_all();
  }
};

class EchoByte : public Poco::Net::TCPServerConnection {
 public:
  EchoByte(const Poco::Net::StreamSocket& socket, Gate& gate) : TCPServerConnection(socket), gate_(gate) {}
  void run() override {
    char byte = 0;
    socket().setReceiveTimeout(Poco::Timespan(30, 0));
    if (socket().receiveBytes(&byte, 1) != 1) return;
    if (byte == '!') throw std::runtime_error("connection failed");
    gate_.wait();
    socket().sendBytes(&byte, 1);
  }

 private:
  Gate& gate_;
};

class EchoByteFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  explicit EchoByteFactory(Gate& gate) : gate_(gate) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new EchoByte(socket, gate_);
  }

 private:
  Gate& gate_;
};

// Sends one byte; the byte that comes back, or 0 when the server closed instead.
char exchange(Poco::Net::StreamSocket& client, char byte) {
  client.setReceiveTimeout(Poco::Timespan(30, 0));
  try {
    client.sendBytes(&byte, 1);
    char answer = 0;
    return client.receiveBytes(&answer, 1) == 1 ? answer : 0;
  } catch (const Poco::Exception&) {
    return 0;  // reset by the server
  }
}

}  // namespace

TEST(ConnectionServer, ServingThreadsStayForTheNextConnection) {
  Gate gate;
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  ConnectionServer server(new EchoByteFactory(gate), listener, 16, 100);
  server.start();
  for (int i = 0; i < 30; ++i) {
    Poco::Net::StreamSocket client(listener.address());
    // A connection that throws ends alone; its thread serves the next one.
    EXPECT_EQ(exchange(client, i == 10 ? '!' : 'a'), i == 10 ? 0 : 'a');
    // The server closes once its connection has ended.
    char byte = 0;
    try {
      EXPECT_EQ(client.receiveBytes(&byte, 1), 0);
    } catch (const Poco::Exception&) {
      // reset after the throwing connection
    }
  }
  // One connection after the other: a thread that has just ended its connection
  // may not yet wait again when the next comes, so a few threads, never one each.
  EXPECT_LE(server.servingThreads(), 3);
  EXPECT_LE(gate.threads.size(), 3u);
  server.stop();
  EXPECT_EQ(server.servingThreads(), 0);
}

TEST(ConnectionServer, AFullQueueRefusesAtOnceAndTheQueuedAreServedLater) {
  Gate gate;
  gate.set(false);
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  ConnectionServer server(new EchoByteFactory(gate), listener, 1, 2);
  server.start();

  // The one thread is held by the first connection; two more wait in the queue.
  Poco::Net::StreamSocket busy(listener.address());
  busy.sendBytes("b", 1);
  for (bool held = false; !held; std::this_thread::sleep_for(1ms)) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    held = !gate.threads.empty();
  }
  Poco::Net::StreamSocket first(listener.address());
  Poco::Net::StreamSocket second(listener.address());
  // Wait until both are taken from the backlog into the queue.
  std::this_thread::sleep_for(300ms);
  Poco::Net::StreamSocket refused(listener.address());
  EXPECT_EQ(exchange(refused, 'r'), 0);
  EXPECT_EQ(server.refusedConnections(), 1);

  gate.set(true);
  char byte = 0;
  busy.setReceiveTimeout(Poco::Timespan(30, 0));
  EXPECT_EQ(busy.receiveBytes(&byte, 1), 1);
  EXPECT_EQ(exchange(first, '1'), '1');
  EXPECT_EQ(exchange(second, '2'), '2');
  EXPECT_EQ(server.servingThreads(), 1);
  server.stop();
}

TEST(ConnectionServer, IdleLimitRunsOnlyWhileNoConnectionIsOpen) {
  Gate gate;
  gate.set(false);
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  ConnectionServer server(new EchoByteFactory(gate), listener, 4, 10);
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  server.setIdleLimit(200ms, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    called.notify_all();
  });
  server.start();

  // A connection held open longer than the limit keeps the server from being idle.
  Poco::Net::StreamSocket client(listener.address());
  client.sendBytes("i", 1);
  for (bool held = false; !held; std::this_thread::sleep_for(1ms)) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    held = !gate.threads.empty();
  }
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, 0);
  }

  gate.set(true);
  char byte = 0;
  client.setReceiveTimeout(Poco::Timespan(30, 0));
  ASSERT_EQ(client.receiveBytes(&byte, 1), 1);
  // Idle once the connection has ended: called once, however long it stays idle.
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(called.wait_for(lock, 30s, [&] { return calls > 0; }));
  lock.unlock();
  std::this_thread::sleep_for(400ms);
  lock.lock();
  EXPECT_EQ(calls, 1);
  lock.unlock();
  server.stop();
}
