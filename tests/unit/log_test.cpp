/*
 * Checks what the dump, log and failure helpers write to standard output, mostly byte for byte.
 * Output is captured just before the calls and fetched before the next capture starts, because
 * gtest allows one capture of a stream at a time. The failure tests compare the printed lines with
 * those carried by the thrown ErrorCode, so the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <stdexcept>
#include <vector>

#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(Dumps, HexDumpOfTenBytes) {
  unsigned char bytes[10];
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<unsigned char>(i);
  CaptureStdout();
  hexDump(bytes, 10);
  EXPECT_EQ(GetCapturedStdout(),
            "\n0000: 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, "
            "\n0008: 0x08, 0x09, \n");
}

TEST(Dumps, HexLineAndTaggedDump) {
  const unsigned char bytes[] = {0xAB, 0x01};
  CaptureStdout();
  hexLine(bytes, 2);
  // A length of zero still ends the line, which is the second newline expected below.
  hexLine(bytes, 0);
  EXPECT_EQ(GetCapturedStdout(), "AB01\n\n");

  CaptureStdout();
  taggedDump("sig", bytes, 2);
  const std::string dashes(36, '-');
  EXPECT_EQ(GetCapturedStdout(), std::string(37, '=') + "\n>>>>>[len=2] tag=[sig]\n" + dashes +
                                     "\n\n0000: 0xAB, 0x01, \n" + dashes + "\nAB01\n" + dashes + "\n");
}

TEST(Log, LinesAreCutAtTheBufferSize) {
  std::string longText(kMaxLogLine + 100, 'x');
  CaptureStdout();
  printLog("%s", longText.c_str());
  std::string out = GetCapturedStdout();
  // The text is 100 characters too long: kMaxLogLine of them remain, and the newline comes on top
  // of that limit.
  EXPECT_EQ(out.size(), kMaxLogLine + 1);
  EXPECT_EQ(out.back(), '\n');
}

TEST(ErrorCode, FailWritesTheLineThenThrowsItWithTheCode) {
  CaptureStdout();
  try {
    fail("EM0043", "憑證金鑰毀損:%s", "x.pfx");
    FAIL() << "fail() returned";
  } catch (const ErrorCode& e) {
    EXPECT_EQ(e.code(), "EM0043");
    EXPECT_TRUE(e.hasCode());
    EXPECT_EQ(e.lines(), std::vector<std::string>{"憑證金鑰毀損:x.pfx"});
  }
  EXPECT_EQ(GetCapturedStdout(), "憑證金鑰毀損:x.pfx\n");
}

// A failure that a caller answers with its own code keeps the lines found below it
// first, and an uncoded failure keeps its lines and the library's result.
TEST(ErrorCode, LinesTravelInOrderThroughAFailureWithoutACode) {
  CaptureStdout();
  try {
    try {
      throw ErrorCode::uncoded("no slots", 0xda000150, {reportMessage("無任何讀卡機:%x", 0xda000150u)});
    } catch (const ErrorCode& below) {
      EXPECT_FALSE(below.hasCode());
      EXPECT_EQ(below.result(), 0xda000150u);
      EXPECT_STREQ(below.what(), "no slots");
      // caughtLines() takes no argument and looks at the exception being handled, so it has to be
      // called inside a catch block.
      EXPECT_EQ(caughtLines(), below.lines());
      failAfter(below.lines(), "EM0066", "找不到讀卡機設備");
    }
    FAIL() << "failAfter() returned";
  } catch (const ErrorCode& e) {
    EXPECT_EQ(e.code(), "EM0066");
    EXPECT_EQ(e.lines(), (std::vector<std::string>{"無任何讀卡機:da000150", "找不到讀卡機設備"}));
  }
  // The lower line is printed once, although two exceptions carried it.
  EXPECT_EQ(GetCapturedStdout(), "無任何讀卡機:da000150\n找不到讀卡機設備\n");
  try {
    throw std::runtime_error("not a failure of ours");
  } catch (...) {
    // An exception of another type yields no lines instead of escaping from caughtLines().
    EXPECT_TRUE(caughtLines().empty());
  }
}
