#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  EXPECT_EQ(out.size(), kMaxLogLine + 1);
  EXPECT_EQ(out.back(), '\n');
}

TEST(Log, ErrorLinesBelongToTheCallingThread) {
  clearRequestErrorLines();
  CaptureStdout();
  reportMessage("憑證不存在:%s", "a.pfx");
  std::vector<std::string> otherThread;
  std::thread t([&] {
    reportMessage("other request %d", 2);
    otherThread = requestErrorLines();
  });
  t.join();
  GetCapturedStdout();
  ASSERT_EQ(requestErrorLines().size(), 1u);
  EXPECT_EQ(requestErrorLines()[0], "憑證不存在:a.pfx");
  ASSERT_EQ(otherThread.size(), 1u);
  EXPECT_EQ(otherThread[0], "other request 2");
  clearRequestErrorLines();
  EXPECT_TRUE(requestErrorLines().empty());
}

TEST(Log, ErrorLinesGoToTheBoundRequest) {
  clearRequestErrorLines();
  CaptureStdout();
  reportMessage("before any request");
  std::vector<std::string> first;
  std::vector<std::string> second;
  {
    ErrorLineBinding bindFirst(first);
    reportMessage("first %d", 1);
    {
      ErrorLineBinding bindSecond(second);
      reportMessage("second");
      clearRequestErrorLines();
      reportMessage("second again");
    }
    reportMessage("first %d", 2);
  }
  reportMessage("after");
  GetCapturedStdout();
  EXPECT_EQ(first, (std::vector<std::string>{"first 1", "first 2"}));
  EXPECT_EQ(second, (std::vector<std::string>{"second again"}));
  EXPECT_EQ(requestErrorLines(), (std::vector<std::string>{"before any request", "after"}));
  clearRequestErrorLines();
}

TEST(ErrorCode, FailWritesTheLineThenThrows) {
  clearRequestErrorLines();
  CaptureStdout();
  try {
    fail("EM0043", "憑證金鑰毀損:%s", "x.pfx");
    FAIL() << "fail() returned";
  } catch (const ErrorCode& e) {
    EXPECT_EQ(e.code(), "EM0043");
  }
  EXPECT_EQ(GetCapturedStdout(), "憑證金鑰毀損:x.pfx\n");
  ASSERT_EQ(requestErrorLines().size(), 1u);
  clearRequestErrorLines();
}
