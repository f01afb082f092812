// PIN attempts against one key from every caller together: attempts in flight count
// as wrong ones, so no more run at once than would run one after another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keys/guard/KeyPinAttempt.h"
#include "keys/guard/PinThrottle.h"
#include "util/ErrorCode.h"

namespace harbseal {
namespace {

using namespace std::chrono_literals;

TEST(KeyPinThrottle, AttemptsInFlightCountAsWrongOnes) {
  PinThrottle throttle;
  const auto now = PinThrottle::Clock::now;
  // Nothing on record: three may run at once; the fourth waits for one to end.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(throttle.admitInTurn("key", 0ms).admitted) << i;
  PinThrottle::Decision fourth = throttle.admitInTurn("key", 50ms);
  EXPECT_FALSE(fourth.admitted);
  EXPECT_EQ(fourth.secondsLeft, 1);

  std::atomic<bool> admitted{false};
  std::thread waiting([&] { admitted = throttle.admitInTurn("key", 10s).admitted; });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(admitted);
  throttle.finish("key", PinOutcome::Accepted, now());  // a right one: the count starts again
  waiting.join();
  EXPECT_TRUE(admitted);

  // Another key is not held up by this one.
  EXPECT_TRUE(throttle.admitInTurn("other key", 0ms).admitted);
  throttle.finish("other key", PinOutcome::NotTried, now());
  for (int i = 0; i < 3; ++i) throttle.finish("key", PinOutcome::NotTried, now());
}

TEST(KeyPinThrottle, WrongOnesEndingMeanwhileRefuseTheWaiting) {
  PinThrottle throttle;
  const auto now = PinThrottle::Clock::now;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(throttle.admitInTurn("key", 0ms).admitted);
  PinThrottle::Decision late{true, 0};
  std::thread waiting([&] { late = throttle.admitInTurn("key", 10s); });
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) throttle.finish("key", PinOutcome::Refused, now());
  waiting.join();
  // Three wrong ones in a row: the next attempt waits a second, refused at once.
  EXPECT_FALSE(late.admitted);
  EXPECT_EQ(late.secondsLeft, 1);
  const auto started = PinThrottle::Clock::now();
  EXPECT_FALSE(throttle.admitInTurn("key", 10s).admitted);
  EXPECT_LT(PinThrottle::Clock::now() - started, 1s);  // refused, not waited for
}

TEST(KeyPinAttempt, FilesAreKnownByPathAndInodeAndRefusalsAreEH0002) {
  struct stat one {};
  struct stat two {};
  one.st_ino = 11;
  two.st_ino = 12;
  EXPECT_NE(pkcs12KeyName("/a/alice.pfx", one), pkcs12KeyName("/a/alice.pfx", two));
  EXPECT_NE(pkcs12KeyName("/a/alice.pfx", one), pkcs12KeyName("/b/alice.pfx", one));
  EXPECT_NE(cardKeyName("", 1), cardKeyName("", 2));
  EXPECT_EQ(cardKeyName("0001", 1), cardKeyName("0001", 2));

  const std::string key = pkcs12KeyName("/nowhere/unit.pfx", one);
  for (int i = 0; i < 3; ++i) {
    KeyPinAttempt attempt(key);
    attempt.refused();
  }
  try {
    KeyPinAttempt refused(key);
    FAIL() << "a fourth wrong guess right away was let through";
  } catch (const ErrorCode& error) {
    EXPECT_EQ(error.code(), "EH0002");
    ASSERT_EQ(error.lines().size(), 1u);
    EXPECT_NE(error.lines()[0].find("1 秒"), std::string::npos) << error.lines()[0];
  }
}

}  // namespace
}  // namespace harbseal
