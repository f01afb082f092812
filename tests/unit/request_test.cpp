/*
 * Checks how a JSON text becomes a Request, what the single-field checks answer, and which key
 * source a request type leads to. The parsing tests feed texts to parseRequest and read the fields
 * back. The check tests run a passing and a failing text through each listed check and then hand
 * the failure to failed(), the step that records it in the request. The token tests capture
 * standard output, since key sources print to it.
 */
#include <gtest/gtest.h>

#include "protocol/Request.h"
#include "keys/CardKeySource.h"
#include "keys/KeySource.h"

using namespace harbseal;

// A quoted slot counts as a number only for type "2" and only by its leading digits: "12ab" gives
// 12, while "abc" stays a name. An unquoted number is used whatever the type and loses its
// fraction, so 2.9 gives 2. Out of range, the two differ: 1e30 gives -1, but the quoted
// 99999999999999 stops at 2147483647. Other JSON types count as no slot.
TEST(ParseRequest, SlotRules) {
  struct Case {
    const char* text;
    int slotNumber;
    const char* slotName;
  } cases[] = {
      {R"({"type":"2","slot":"3"})", 3, ""},
      {R"({"type":"2","slot":"12ab"})", 12, ""},
      {R"({"type":"0","slot":"3"})", -1, "3"},
      {R"({"type":"2","slot":"abc"})", -1, "abc"},
      {R"({"slot":"3"})", -1, "3"},
      {R"({"slot":5})", 5, ""},
      {R"({"type":"0","slot":5})", 5, ""},
      {R"({"slot":2.9})", 2, ""},
      {R"({"slot":1e30})", -1, ""},
      {R"({"slot":true})", -1, ""},
      {R"({"slot":null})", -1, ""},
      {R"({"slot":[1]})", -1, ""},
      {R"({"type":"2","slot":"99999999999999"})", 2147483647, ""},
      {R"({})", -1, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.parseRequest(c.text);
    EXPECT_EQ(r.slotNumber, c.slotNumber) << c.text;
    EXPECT_EQ(r.slotName, c.slotName) << c.text;
  }
}

TEST(ParseRequest, StringMembersOnlyAndReset) {
  Request r;
  // State left from an earlier use. Parsing has to put these fields back, or an old error would
  // show up in the answer to the next request.
  r.errorCode = "EM0001";
  r.messages.push_back("old");
  r.success = false;
  r.detached = r.smime = true;
  r.partnerPosition = 4;
  r.parseRequest(R"({"type":"0","data":123,"pin":"p/1","newPin":"n","sign":"s","algo":"sha256",
    "ciph":"c","authCert":"a","confCert":"f","remoteDn":"0A","refId":"r","sigId":"g",
    "transaction":"x","other":"y"})");
  EXPECT_EQ(r.type, "0");
  EXPECT_EQ(r.data, "");  // not a string: treated as absent
  EXPECT_EQ(r.pin, "p/1");
  EXPECT_EQ(r.newPin, "n");
  EXPECT_EQ(r.sign, "s");
  EXPECT_EQ(r.algo, "sha256");
  EXPECT_EQ(r.ciph, "c");
  EXPECT_EQ(r.authCert, "a");
  EXPECT_EQ(r.confCert, "f");
  EXPECT_EQ(r.remoteDn, "0A");
  EXPECT_EQ(r.refId, "r");
  EXPECT_EQ(r.sigId, "g");
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.errorCode.empty());
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.detached || r.smime);
  EXPECT_EQ(r.partnerPosition, -1);
}

TEST(ParseRequest, NotAnObjectThrows) {
  // The list mixes broken JSON with valid JSON whose top level is an array, a string or a number;
  // both kinds must throw.
  for (const char* text : {"not json", "[1,2]", "\"s\"", "{", "12"}) {
    Request r;
    EXPECT_ANY_THROW(r.parseRequest(text)) << text;
  }
}

TEST(RequestChecks, CodesAndMessages) {
  struct Case {
    // A member pointer lets one loop run each check. The types are compared whole, so "2 " with
    // its trailing space fails, and a number given as data fails like missing data.
    std::optional<ErrorCode> (Request::*check)();
    const char* passing;
    const char* failing;
    const char* code;
    const char* message;
  } cases[] = {
      {&Request::typeCheck, R"({"type":"2"})", R"({"type":"1"})", "EM0008", "不支援此種憑證"},
      {&Request::typeCheck, R"({"type":"0"})", R"({"type":"2 "})", "EM0008", "不支援此種憑證"},
      {&Request::pinCheck, R"({"pin":"1"})", R"({"pin":""})", "EM0006", "憑證密碼錯誤"},
      {&Request::newPinCheck, R"({"newPin":"1"})", R"({})", "EM0095", "新密碼長度為0"},
      {&Request::dataCheck, R"({"data":"x"})", R"({"data":123})", "EM0060", "傳入資料長度為0"},
      {&Request::referenceCheck, R"({"refId":"x"})", R"({})", "EM0091", "傳入 reference id 長度為零"},
      {&Request::cipherCheck, R"({"ciph":"x"})", R"({})", "EM0063", "無被加密的資料欄"},
      {&Request::signatureCheck, R"({"sign":"x"})", R"({})", "EM0009", "簽章值為空"},
      {&Request::certificateDataCheck, R"({"confCert":"x"})", R"({})", "EM0092", "傳入憑證資料長度為0"},
  };
  for (const auto& c : cases) {
    Request ok;
    ok.parseRequest(c.passing);
    EXPECT_FALSE((ok.*c.check)()) << c.passing;

    Request bad;
    bad.parseRequest(c.failing);
    const std::optional<ErrorCode> failure = (bad.*c.check)();
    // Stops the test here when there is no failure, because the lines below dereference it.
    ASSERT_TRUE(failure) << c.failing;
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->message(), c.message);
    EXPECT_TRUE(failure->lines().empty());
    // A check records nothing in the request itself.
    EXPECT_TRUE(bad.errorCode.empty());
    EXPECT_TRUE(bad.messages.empty());
    bad.failed(*failure);
    EXPECT_EQ(bad.errorCode, c.code);
    EXPECT_EQ(bad.messages, std::vector<std::string>{c.message});
    EXPECT_TRUE(bad.success);  // the answer clears the success flag, not the check
  }
}

TEST(Tokens, ChosenByTypeExactly) {
  struct Case {
    const char* type;
    bool card;
  } cases[] = {{"2", true}, {"2 ", false}, {"02", false}, {"", false}, {"0", false}};
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    TokenRequest byType;
    byType.type = c.type;
    const Token token = keySourceFor(std::move(byType));
    // The request was moved from, so the messages use c.type and not byType.type.
    EXPECT_EQ(token.kind == TokenKind::Card, c.card) << c.type;
    EXPECT_EQ(dynamic_cast<CardKeySource*>(token.keys.get()) != nullptr, c.card) << c.type;
    // The user's files offer their password change, which is the token itself.
    EXPECT_EQ(token.passwords != nullptr, !c.card) << c.type;
    // passwords points at the very object that keys owns, so it is usable only as long as keys
    // lives. For a card the cast gives null and both sides are null.
    EXPECT_EQ(token.passwords, dynamic_cast<UserPasswords*>(token.keys.get())) << c.type;
    // The envelope routes use the card whatever the type.
    TokenRequest card;
    card.type = c.type;
    EXPECT_NE(dynamic_cast<CardKeySource*>(cardKeySourceFor(std::move(card)).get()), nullptr) << c.type;
  }
  testing::internal::GetCapturedStdout();
}

TEST(Tokens, TheSoftTokenWritesOnlyItsEndLine) {
  testing::internal::CaptureStdout();
  {
    TokenRequest request;
    request.type = "0";
    // Only the key source is kept from the returned token. It dies at the end of this block,
    // before the captured text is read, so what its destruction prints is included.
    std::unique_ptr<KeySource> keys = keySourceFor(std::move(request)).keys;
    keys->openToken(3);
  }
  // No card session is opened or closed for the user's files; the end is logged.
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("登出卡片Corvex.OK"), std::string::npos);
  EXPECT_EQ(printed.find("Login with null password"), std::string::npos);
}
