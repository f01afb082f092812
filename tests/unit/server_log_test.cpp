// Log lines cost one write call each and nothing more. A packet socket stands in for
// the console: every write call arrives as one packet, so a line split over two
// writes, or two lines in one, shows. The process-id reads are counted by a getpid
// of this test program, which the libraries' calls reach before the C library's.
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "util/Log.h"
#include "util/ServerLog.h"

namespace {

std::atomic<int> gProcessIdReads{0};

}  // namespace

extern "C" pid_t getpid() noexcept {
  ++gProcessIdReads;
  return static_cast<pid_t>(syscall(SYS_getpid));
}

using namespace harbseal;

namespace {

// A connected pair of packet sockets; `writer` is where the lines go.
struct PacketPipe {
  int writer = -1;
  int reader = -1;
  PacketPipe() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
      writer = fds[0];
      reader = fds[1];
    }
  }
  ~PacketPipe() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
  // Every packet written so far, one string per write call.
  std::vector<std::string> packets() {
    std::vector<std::string> out;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = recv(reader, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    return out;
  }
};

// Points standard output at `fd` while it lives.
struct StdoutTo {
  int saved;
  explicit StdoutTo(int fd) : saved(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

}  // namespace

TEST(ServerLog, EveryTraceLineIsOneWrite) {
  PacketPipe pipe;
  ASSERT_GE(pipe.writer, 0);
  {
    StdoutTo redirect(pipe.writer);
    // Something another part of the program left in the stdio buffer comes first.
    std::fputs("buffered\n", stdout);
    printLog("trace %d", 1);
    printLogNoFlush("trace %s", "two");
    reportMessage("error line %x", 0xABu);
    const unsigned char bytes[] = {0x01, 0xFF};
    hexLine(bytes, 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 25; ++i) printLog("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::vector<std::string> packets = pipe.packets();
  ASSERT_EQ(packets.size(), 5u + 100u);
  EXPECT_EQ(packets[0], "buffered\n");
  EXPECT_EQ(packets[1], "trace 1\n");
  EXPECT_EQ(packets[2], "trace two\n");
  EXPECT_EQ(packets[3], "error line ab\n");
  EXPECT_EQ(packets[4], "01FF\n");
  for (size_t i = 5; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].rfind("thread ", 0), 0u) << packets[i];
    EXPECT_EQ(packets[i].find('\n'), packets[i].size() - 1) << packets[i];
  }
}

TEST(ServerLog, ServerEventsAreOneWriteAndReadTheProcessIdOnce) {
  PacketPipe pipe;
  ASSERT_GE(pipe.writer, 0);
  Poco::Logger& logger = Poco::Logger::get("ServerLogTest");
  logger.setChannel(Poco::AutoPtr<Poco::Channel>(new LineChannel(pipe.writer)));
  logger.setLevel(Poco::Message::PRIO_INFORMATION);

  // The logger's own entry point reads the process id for every message: the count
  // below would show it.
  const int beforeControl = gProcessIdReads.load();
  logger.information("control");
  ASSERT_GT(gProcessIdReads.load(), beforeControl) << "the getpid of this test is not reached";

  logInformation(logger, "first");  // may read it once for the process
  const int before = gProcessIdReads.load();
  for (int i = 0; i < 100; ++i) logInformation(logger, "Request from 127.0.0.1: GET /ws/echo HTTP/1.1");
  logError(logger, "an error");
  logger.debug("below the level: nothing");
  logInformation(logger, std::string(30000, 'y'));
  EXPECT_EQ(gProcessIdReads.load(), before);

  const std::vector<std::string> packets = pipe.packets();
  ASSERT_EQ(packets.size(), 104u);
  EXPECT_EQ(packets[0], "control\n");
  EXPECT_EQ(packets[1], "first\n");
  EXPECT_EQ(packets[2], "Request from 127.0.0.1: GET /ws/echo HTTP/1.1\n");
  EXPECT_EQ(packets[102], "an error\n");
  EXPECT_EQ(packets[103], std::string(30000, 'y') + "\n");

  // The messages still carry this process's id and the thread's.
  struct Keep : Poco::Channel {
    std::vector<Poco::Message> messages;
    void log(const Poco::Message& message) override { messages.push_back(message); }
  };
  Poco::AutoPtr<Keep> keep(new Keep);
  logger.setChannel(keep);
  logInformation(logger, "kept");
  ASSERT_EQ(keep->messages.size(), 1u);
  EXPECT_EQ(keep->messages[0].getPid(), static_cast<long>(syscall(SYS_getpid)));
  EXPECT_EQ(keep->messages[0].getText(), "kept");
  EXPECT_EQ(keep->messages[0].getSource(), "ServerLogTest");
  EXPECT_EQ(keep->messages[0].getPriority(), Poco::Message::PRIO_INFORMATION);
  logger.setChannel(nullptr);
}

TEST(ServerLog, ALogFileThatFillsUpGetsWholeLinesAndThenTheCountOfLostOnes) {
  // A file size limit stands in for a full disk: the write that reaches it is cut
  // short, and the ones after it fail. In a child, whose limit ends with it.
  char path[] = "/tmp/harbseal-log-XXXXXX";
  const int made = mkstemp(path);
  ASSERT_GE(made, 0);
  close(made);
  const std::string line(20, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(path, O_WRONLY | O_APPEND);
    StdoutTo out(fd);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    rlimit small = limit;
    small.rlim_cur = 100;  // room for three lines of 28 bytes and part of a fourth
    setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 1; i <= 5; ++i) printLog("line %d %s", i, line.c_str());
    setrlimit(RLIMIT_FSIZE, &limit);
    printLog("room again");
    printLog("and on");
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  EXPECT_EQ(written, "line 1 " + line + "\nline 2 " + line + "\nline 3 " + line +
                         "\nharbseal: 2 log lines were lost: the log could not be written\nroom again\nand on\n");
}
