/*
 * Checks the JSON text that answers a request, the masking of secret members in such text, the
 * mapping of failures to error codes and lines, and the zone form of the local timestamp. Requests
 * are parsed from short literals and passed to buildAnswer directly, or to a ServiceCall whose
 * Exchange collects what it sends. Timestamps are replaced first, so that the rest of an answer
 * can be compared byte for byte. The request is shared by reference, which lets a test read the
 * code and messages a failed step left in it.
 */
#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <stdexcept>

#include "protocol/AnswerJson.h"
#include "protocol/ServiceCall.h"
#include "TextPattern.h"

using namespace harbseal;

namespace {

// Sets `length` only when it returns true. Only the shape is compared, so a month 99 would pass as
// well.
bool isTimestampAt(const std::string& text, size_t at, size_t& length) {
  using testpattern::matches;
  // The size is compared first, so that substr never starts past the end or returns a shorter
  // piece.
  if (at + 20 <= text.size() && matches("9999-99-99T99:99:99Z", text.substr(at, 20))) {
    length = 20;
    return true;
  }
  // The numeric offset takes six characters where Z takes one: 19 + 6 = 25.
  if (at + 25 <= text.size() && (matches("9999-99-99T99:99:99+99:99", text.substr(at, 25)) ||
                                 matches("9999-99-99T99:99:99-99:99", text.substr(at, 25)))) {
    length = 25;
    return true;
  }
  return false;
}

// Replaces each timestamp by "T" so that answers compare byte for byte.
std::string withoutTime(const std::string& answer) {
  std::string out;
  for (size_t i = 0; i < answer.size();) {
    // A match skips the whole timestamp at once; otherwise one byte is copied, so multi-byte text
    // passes through unchanged.
    size_t length = 0;
    if (isTimestampAt(answer, i, length)) {
      out += "T";
      i += length;
    } else {
      out += answer[i++];
    }
  }
  return out;
}

// What the exchange sent, in order; the number of frames shows whether a request was answered more
// than once.
struct Sent {
  std::vector<std::string> frames;
};

// The name "test" in this route is what the expected answers carry as data.func.
const Route kTestRoute{"/ws/test", nullptr, "doTestService", "test", RouteFlag::None, false, false, {nullptr, nullptr}};

// The sender keeps a reference to `sent`, so `sent` must outlive the exchange and any call made on
// it.
Exchange exchangeFor(Request& request, Sent& sent) {
  return Exchange{request, Poco::Logger::get("test"),
                  [&sent](const std::string& text) { sent.frames.push_back(text); }, kTestRoute};
}

}  // namespace

TEST(Answer, MembersInOrderAndCompact) {
  Request r;
  r.parseRequest("{}");
  EXPECT_EQ(withoutTime(buildAnswer(r, nullptr)), R"({"success":true,"transaction":"T"})");

  Poco::JSON::Object data;
  data.set("func", "x");
  data.set("Zeta", 1);
  data.set("alpha", true);
  // The literal is split after \x01 because a hex escape takes all the hex digits that follow:
  // "\x01f" would be the single byte 0x1F.
  data.set("path", "a/b\"c\\d\te\x01" "f");
  Poco::JSON::Object nested;
  nested.set("b", "2");
  nested.set("a", 1.5);
  data.set("obj", nested);
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
  list->add("one");
  list->add(2);
  data.set("list", list);
  data.set("utf8", "憑證");
  // Control bytes are escaped and bytes that are no UTF-8 become U+FFFD, so that every
  // answer parses in a browser.
  Poco::JSON::Object odd;
  odd.set("bad", std::string("a\xff\x1f"));
  // Nothing was parsed into this request, yet its answer reports success: that is the state a
  // request starts in.
  Request plain;
  EXPECT_EQ(withoutTime(buildAnswer(plain, &odd)),
            "{\"data\":{\"bad\":\"a\\ufffd\\u001f\"},\"success\":true,\"transaction\":\"T\"}");
  // Members come out sorted by byte value, not in the order they were set, so "Zeta" stands before
  // "alpha". A slash is written as \/, while the Chinese text stays unescaped.
  EXPECT_EQ(withoutTime(buildAnswer(r, &data)),
            "{\"data\":{\"Zeta\":1,\"alpha\":true,\"func\":\"x\",\"list\":[\"one\",2],"
            "\"obj\":{\"a\":1.5,\"b\":\"2\"},\"path\":\"a\\/b\\\"c\\\\d\\te\\u0001f\",\"utf8\":\"憑證\"},"
            "\"success\":true,\"transaction\":\"T\"}");
}

TEST(Answer, ErrorForcesFailureAndMessagesAreEscapedTwice) {
  Request r;
  r.parseRequest("{}");
  r.errorCode = "EM0008";
  r.messages = {"不支援此種憑證", "say \"hi\" a/b\\"};
  // A data object without members is left out of the answer altogether.
  Poco::JSON::Object empty;
  std::string text = buildAnswer(r, &empty);
  EXPECT_FALSE(r.success);
  // The list is written as JSON and then escaped again as a string value. A quote in a message
  // becomes \" in the list and \\\" in the answer, and a backslash grows from one to two to four.
  // The slash is escaped in the outer pass only.
  EXPECT_EQ(withoutTime(text),
            "{\"error\":\"EM0008\",\"messages\":\"[ \\\"不支援此種憑證\\\", "
            "\\\"say \\\\\\\"hi\\\\\\\" a\\/b\\\\\\\\\\\" ]\",\"success\":false,\"transaction\":\"T\"}");
  // A JSON reader sees the list text, and the list text is itself JSON.
  Poco::JSON::Parser parser;
  auto answer = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
  auto list = Poco::JSON::Parser().parse(answer->getValue<std::string>("messages")).extract<Poco::JSON::Array::Ptr>();
  EXPECT_EQ(list->getElement<std::string>(1), "say \"hi\" a/b\\");
}

TEST(Answer, Cp950MessagesAreSentAsUtf8) {
  Request r;
  r.parseRequest("{}");
  r.errorCode = "EM0004";
  // Five characters of two bytes each. The second bytes of the last two, 0x73 and 0x62, are ASCII
  // letters, so the conversion has to work on pairs and not on single high bytes.
  r.messages = {"\xBE\xCC\xC3\xD2\xA4\xA3\xA6\x73\xA6\x62"};
  EXPECT_NE(buildAnswer(r, nullptr).find("憑證不存在"), std::string::npos);
}

TEST(MaskSecrets, MasksMembersAndEchoedRequests) {
  std::set<std::string> secrets{"pin", "newPin", "plain"};
  // The mask has eight stars whatever the length of the value. Only string values of the named
  // members are masked: the number 5 stays, and so does "pin" where it is a value. In an echoed
  // request the quotes are themselves escaped, and a quote inside the PIN must not end the masking
  // early.
  struct Case {
    std::string text;
    std::string masked;
  } cases[] = {
      {R"({"pin":"1234","data":"x"})", R"({"pin":"********","data":"x"})"},
      {R"({"data":{"plain":"top \"secret\"","func":"f"}})", R"({"data":{"plain":"********","func":"f"}})"},
      {R"({"echo":"{\"pin\":\"12\\\"34\",\"newPin\" : \"9\",\"data\":\"pin\"}"})",
       R"({"echo":"{\"pin\":\"********\",\"newPin\" : \"********\",\"data\":\"pin\"}"})"},
      {R"({"pin":5,"a":"pin"})", R"({"pin":5,"a":"pin"})"},
      // Blanks of the echoed request around the colon read as escapes: \t, \n, \r.
      {R"({"echo":"{\"pin\":\n\"1234\",\"newPin\"\r\n:\t\"99\",\"data\":\"x\"}"})",
       R"({"echo":"{\"pin\":\n\"********\",\"newPin\"\r\n:\t\"********\",\"data\":\"x\"}"})"},
      {R"({"echo":"{\"data\":\"\\n\",\"pin\" \t : \"5\"}"})",
       R"({"echo":"{\"data\":\"\\n\",\"pin\" \t : \"********\"}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecrets(c.text, secrets), c.masked) << c.text;
}

TEST(ServiceCall, FirstFailingCheckAnswersOnce) {
  Request r;
  r.parseRequest(R"({"type":"1"})");
  Sent sent;
  Exchange ex = exchangeFor(r, sent);
  r.keepLines({"line from below"});  // of a failure met before the checks
  ServiceCall call(ex);
  // The failing check has already sent the answer when check returns false.
  EXPECT_FALSE(call.check({&Request::dataCheck, &Request::typeCheck}));
  call.answer();  // a second answer is never sent
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(withoutTime(sent.frames[0]),
            "{\"data\":{\"func\":\"test\"},\"error\":\"EM0060\",\"messages\":\"[ \\\"傳入資料長度為0\\\", "
            "\\\"line from below\\\" ]\",\"success\":false,\"transaction\":\"T\"}");
}

TEST(ServiceCall, GuardedStepsMapFailures) {
  // A failure with its own code keeps that code and its own message, if any. One without a code
  // takes the code and text of the step, followed by its own error lines.
  struct Case {
    std::function<void()> body;
    const char* code;
    std::vector<std::string> messages;
  } cases[] = {
      {[] { fail("EM0043", "憑證金鑰毀損:%s", "a.pfx"); }, "EM0043", {"憑證金鑰毀損:a.pfx"}},
      {[] { raise("ES0007"); }, "ES0007", {}},
      {[] { throw ErrorCode::uncoded("missing", 0, {reportMessage("憑證不存在:%s", "b.pfx")}); },
       "EM0014", {"憑證讀取錯誤", "憑證不存在:b.pfx"}},
      {[] { throw 42; }, "EM0014", {"憑證讀取錯誤"}},
  };
  for (const auto& c : cases) {
    Request r;
    r.parseRequest("{}");
    Sent sent;
    Exchange ex = exchangeFor(r, sent);
    ServiceCall call(ex);
    bool ran = call.guarded(Step{"EM0014", "憑證讀取錯誤"}, c.body);
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(r.messages, c.messages);
    EXPECT_EQ(sent.frames.size(), 1u);
    EXPECT_FALSE(r.success);
  }
}

TEST(ServiceCall, SuccessAnswerCarriesNoErrorLines) {
  Request r;
  r.parseRequest("{}");
  Sent sent;
  Exchange ex = exchangeFor(r, sent);
  ServiceCall call(ex);
  // Reported lines reach an answer only through a failure, so this one must not appear.
  EXPECT_TRUE(call.guarded(Step{"EM0014", "x"}, [&] {
    reportMessage("a trace that is not an error");
    call.data().set("value", "ok");
  }));
  call.answer();
  ASSERT_EQ(sent.frames.size(), 1u);
  EXPECT_EQ(withoutTime(sent.frames[0]), R"({"data":{"func":"test","value":"ok"},"success":true,"transaction":"T"})");
}

// The lines of a failed step that the handler goes on from are answered by the
// failure a later step reports, after its messages; they belong to that request
// alone, so the next request served on the same thread answers only its own.
TEST(ServiceCall, LinesOfAnEarlierStepGoWithTheLaterAnswerOfTheSameRequestOnly) {
  Sent sent;
  {
    Request r;
    r.parseRequest("{}");
    Exchange ex = exchangeFor(r, sent);
    ServiceCall call(ex);
    // A failure the handler goes on from (as the digest service does).
    try {
      fail("EM0015", "簽章失敗");
    } catch (...) {
      // The code of this step, EM0082, does not reach the answer; only the line of the failure is
      // kept for later.
      r.failedAt(Step{"EM0082", "x"});
    }
    EXPECT_FALSE(call.guarded(Step{"EM0014", "憑證讀取錯誤"}, [] {
      throw ErrorCode::uncoded("missing", 0, {reportMessage("憑證不存在:%s", "c.pfx")});
    }));
  }
  {
    Request r;
    r.parseRequest("{}");
    Exchange ex = exchangeFor(r, sent);
    ServiceCall call(ex);
    // This failure brings no lines of its own, so a line left over from the first request would
    // show up as a messages member.
    EXPECT_FALSE(call.guarded(Step{"EM0014", "憑證讀取錯誤"}, [] { raise("ES0007"); }));
  }
  ASSERT_EQ(sent.frames.size(), 2u);
  EXPECT_EQ(withoutTime(sent.frames[0]),
            "{\"data\":{\"func\":\"test\"},\"error\":\"EM0014\",\"messages\":\"[ \\\"憑證讀取錯誤\\\", "
            "\\\"簽章失敗\\\", \\\"憑證不存在:c.pfx\\\" ]\",\"success\":false,\"transaction\":\"T\"}");
  EXPECT_EQ(withoutTime(sent.frames[1]),
            R"({"data":{"func":"test"},"error":"ES0007","success":false,"transaction":"T"})");
}

TEST(Timestamp, ZoneOffsetForm) {
  setenv("TZ", "UTC", 1);
  // The C library takes up a changed TZ reliably only after tzset.
  tzset();
  EXPECT_TRUE(testpattern::matches("9999-99-99T99:99:99Z", localTimestamp())) << localTimestamp();
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_TRUE(testpattern::matches("9999-99-99T99:99:99+05:30", localTimestamp())) << localTimestamp();
  // A negative offset with half an hour: -12600 seconds must give -03:30, with no second sign on
  // the minutes. Summer time makes it -02:30, so either is accepted.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  std::string newfoundland = localTimestamp();
  EXPECT_TRUE(testpattern::matches("9999-99-99T99:99:99-02:30", newfoundland) ||
              testpattern::matches("9999-99-99T99:99:99-03:30", newfoundland))
      << newfoundland;
  // TZ belongs to the whole process; left set, it would change the local time of the tests that
  // run after this one.
  unsetenv("TZ");
  tzset();
}
