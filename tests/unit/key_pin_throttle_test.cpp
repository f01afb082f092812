// PIN attempts against one key from every caller together: attempts in flight count
// as wrong ones, so no more run at once than would run one after another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// The wrong PINs on record as a restarted agent reads them back.
TEST(PinThrottleRecord, ChangesAreSavedAndARestoredRecordHolds) {
  PinThrottle before;
  std::vector<std::string> saves;
  before.keepRecord([&](const std::string& record) { saves.push_back(record); });
  // A path may hold blanks and line ends; the record keeps the name whole.
  const std::string key = "file /home/a b\n7.pfx inode 1:2";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(before.admitInTurn(key, 0ms).admitted);
    before.finish(key, PinOutcome::Refused, PinThrottle::Clock::now());
  }
  EXPECT_EQ(saves.size(), 3u);
  // A right PIN on a key with nothing on record changes nothing and saves nothing.
  ASSERT_TRUE(before.admitInTurn("card 0001", 0ms).admitted);
  before.finish("card 0001", PinOutcome::Accepted, PinThrottle::Clock::now());
  EXPECT_EQ(saves.size(), 3u);
  // The last save is the record as it stands: three wrong, a wait of its own.
  ASSERT_EQ(saves.back().substr(0, 2), "3 ");
  ASSERT_NE(saves.back().substr(2, 2), "0 ");

  PinThrottle after;
  after.restore(saves.back());
  const std::string restored = after.record();
  ASSERT_EQ(std::count(restored.begin(), restored.end(), '\n'), 1) << restored;
  EXPECT_EQ(restored.substr(0, 2), "3 ");
  EXPECT_NE(restored.find(" 66696c65202f686f6d652f612062"), std::string::npos) << restored;

  // A right PIN clears the key's record, and that is saved too.
  PinThrottle cleared;
  cleared.keepRecord([&](const std::string& record) { saves.push_back(record); });
  cleared.restore("3 0 " + restored.substr(restored.rfind(' ') + 1));
  ASSERT_TRUE(cleared.admitInTurn(key, 0ms).admitted);
  cleared.finish(key, PinOutcome::Accepted, PinThrottle::Clock::now());
  EXPECT_EQ(saves.back(), "");
}

TEST(PinThrottleRecord, RestoredWaitsAndCountsBindTheNextAttempts) {
  const long long wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // "waiting" = 77616974696e67, "spent" = 7370656e74, "free" = 66726565
  PinThrottle throttle;
  throttle.restore(
      // A wait far ahead (a clock set back, an edited file) counts as the longest.
      "9 " + std::to_string(wallNow + 3600 * 1000LL) + " 77616974696e67\n" +
      // Three wrong, the wait over: one more attempt at a time.
      "3 " + std::to_string(wallNow - 1000) + " 7370656e74\n" +
      // Lines that cannot be read, or hold nothing, are passed over.
      "not a line\n0 0 66726565\n2 0 zz\n2 0 667\n");

  const PinThrottle::Decision waiting = throttle.admitInTurn("waiting", 0ms);
  EXPECT_FALSE(waiting.admitted);
  EXPECT_GT(waiting.secondsLeft, 0);
  EXPECT_LE(waiting.secondsLeft, PinThrottle::kMaxDelaySeconds);

  ASSERT_TRUE(throttle.admitInTurn("spent", 0ms).admitted);
  EXPECT_FALSE(throttle.admitInTurn("spent", 0ms).admitted);
  throttle.finish("spent", PinOutcome::Refused, PinThrottle::Clock::now());
  const PinThrottle::Decision next = throttle.admitInTurn("spent", 0ms);
  EXPECT_FALSE(next.admitted);
  EXPECT_GE(next.secondsLeft, 1);  // the fourth wrong one: 2 s
  EXPECT_LE(next.secondsLeft, 2);

  // Only the two keys with wrong PINs are on record.
  const std::string record = throttle.record();
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
  EXPECT_NE(record.find("4 "), std::string::npos) << record;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(throttle.admitInTurn("free", 0ms).admitted);
}

}  // namespace
}  // namespace harbseal
