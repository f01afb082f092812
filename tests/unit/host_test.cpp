/*
 * Checks the rules by which the host admits callers and sets itself up: peer addresses, the route
 * table with its caller and key rules, the counting of refusals, and the configured port, address
 * and deadlines. Each test calls the functions directly, with configuration held in memory and
 * times passed in, so none needs a running server or a real wait. Most route tests go through
 * findRoute, whose result is a pointer into the table or null, and hand that pointer on to the
 * rule being checked.
 */
#include <gtest/gtest.h>

#include <Poco/Util/MapConfiguration.h>

#include <set>

#include "app/LocalPeer.h"
#include "app/RefusalLog.h"
#include "app/RouteTable.h"
#include "app/WebSocketRequestHandler.h"
#include "app/WebSocketServer.h"
#include "services/KeyServiceSteps.h"

using namespace harbseal;

TEST(LocalPeer, HostComparedExactly) {
  struct Case {
    const char* address;
    bool page;
    bool webSocket;
  } cases[] = {
      {"127.0.0.1:5000", true, true},
      {"10.0.2.2:5000", true, false},
      {"localhost:80", true, false},
      {"10.0.2.25:5000", false, false},  // not 10.0.2.2
      {"10.0.2.2.evil:1", false, false},
      {"127.0.0.12:5000", false, false},  // shares the first nine characters only
      {"127.0.0.1", true, true},
      {"127.0.0.2:5000", false, false},
      {"192.168.0.7:5000", false, false},
      {"[::1]:5000", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalPeer(c.address), c.page) << c.address;
    EXPECT_EQ(isWebSocketPeer(c.address), c.webSocket) << c.address;
  }
}

TEST(RouteTable, AllRoutesInOrderMatchedExactly) {
  const char* expected[] = {
      "/ws/echo", "/ws/list", "/ws/time", "/ws/cert", "/ws/sign", "/ws/verify", "/ws/selfVerify",
      "/ws/encrypt", "/ws/decrypt", "/ws/digest", "/ws/QM_P7Sign", "/ws/QM_P7Verify",
      "/ws/QM_Envelope", "/ws/QM_DeEnvelope", "/ws/P7_Sign", "/ws/P7_Sign_Detach", "/ws/P7_Verify",
      "/ws/P7_Verify_Detach", "/ws/SMIME_Sign", "/ws/SMIME_Verify", "/ws/SMIME_Encrypt",
      "/ws/SMIME_Decrypt", "/ws/XML_EnvelopingSign", "/ws/XML_EnvelopedSign", "/ws/XML_Verify",
      "/ws/version", "/ws/listTpCert", "/ws/listTpAuthCert", "/ws/importCert",
      "/ws/listAllTpFileCert", "/ws/listUserTpCert", "/ws/delTpCert", "/ws/verifyCert",
      "/ws/QM_Login", "/ws/chgPwd", "/ws/origins", "/ws/status"};
  // Must stop the test on a mismatch: the loop below indexes the table by the length of this list
  // and would read past the end of a shorter table.
  ASSERT_EQ(routesEnd() - routesBegin(), static_cast<long>(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_STREQ(routesBegin()[i].path, expected[i]);
    // Compares addresses, not paths, so a second entry with the same path earlier in the table
    // would fail here.
    EXPECT_EQ(findRoute(expected[i]), routesBegin() + i);
  }
  // A query string, other case, a trailing slash, a shortened path and a missing leading slash all
  // count as different paths.
  for (const char* uri : {"/ws/echo?x", "/ws/Echo", "/ws/echo/", "/ws/ech", "ws/echo", ""})
    EXPECT_EQ(findRoute(uri), nullptr) << uri;

  // Collecting the flagged paths over the whole table also catches a flag set on a route that
  // should not have it; the S/MIME encrypt and decrypt routes, for instance, carry no Smime flag.
  std::set<std::string> detached, smime;
  for (const Route* r = routesBegin(); r != routesEnd(); ++r) {
    if (r->flag == RouteFlag::Detached) detached.insert(r->path);
    if (r->flag == RouteFlag::Smime) smime.insert(r->path);
  }
  EXPECT_EQ(detached, (std::set<std::string>{"/ws/P7_Sign_Detach", "/ws/P7_Verify_Detach"}));
  EXPECT_EQ(smime, (std::set<std::string>{"/ws/SMIME_Sign", "/ws/SMIME_Verify"}));
}

TEST(RouteTable, ConsoleRoutesAreForOwnPagesAndLocalProgramsAndRefusedUnlogged) {
  const Route* origins = findRoute("/ws/origins");
  EXPECT_TRUE(mayCallRoute(Caller::LocalProgram, origins));
  EXPECT_TRUE(mayCallRoute(Caller::OwnPage, origins));
  EXPECT_FALSE(mayCallRoute(Caller::AllowedPage, origins));
  EXPECT_FALSE(mayCallRoute(Caller::RefusedPage, origins));
  // Every route but this one stays open to allowed pages, so a new restricted route has to be
  // excepted here as well.
  for (const Route* r = routesBegin(); r != routesEnd(); ++r) {
    if (r == origins) continue;
    EXPECT_TRUE(mayCallRoute(Caller::AllowedPage, r)) << r->path;
  }

  // For a refused page the route makes no difference, not even an unknown one, for which findRoute
  // passes null. For an allowed page only the exact origins route counts; "/ws/origins?x" matches
  // nothing and so gives false below.
  EXPECT_TRUE(refusedUnlogged(Caller::AllowedPage, findRoute("/ws/origins")));
  EXPECT_TRUE(refusedUnlogged(Caller::RefusedPage, findRoute("/ws/echo")));
  EXPECT_TRUE(refusedUnlogged(Caller::RefusedPage, findRoute("/ws/nothing")));
  for (const char* uri : {"/ws/echo", "/ws/origins?x", "/ws/nothing"})
    EXPECT_FALSE(refusedUnlogged(Caller::AllowedPage, findRoute(uri))) << uri;
  EXPECT_FALSE(refusedUnlogged(Caller::OwnPage, findRoute("/ws/origins")));
  EXPECT_FALSE(refusedUnlogged(Caller::LocalProgram, findRoute("/ws/origins")));
}

// note returns 0 while no line is due, otherwise the number of refusals the line stands for, the
// current one included. Times are given as offsets from one start, so the minute passes without
// waiting.
TEST(RefusalCounter, OneLineAMinuteCarryingTheRefusalsSinceTheLast) {
  RefusalCounter counter;
  const auto start = RefusalCounter::Clock::now();
  const auto second = std::chrono::seconds(1);
  EXPECT_EQ(counter.note("origin a", start), 1);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(counter.note("origin a", start + i * second), 0);
  EXPECT_EQ(counter.note("origin b", start + 10 * second), 1);  // each key on its own
  // The tenth unlogged refusal, after the nine of the loop; with the one at second 60 that makes
  // 11.
  EXPECT_EQ(counter.note("origin a", start + 59 * second), 0);
  // A minute after its last line: this refusal and the ten unlogged ones.
  EXPECT_EQ(counter.note("origin a", start + 60 * second), 11);
  EXPECT_EQ(counter.note("origin a", start + 61 * second), 0);
  // Counts the refusal at second 61 and this one. The long gap adds nothing, as the count follows
  // refusals and not elapsed minutes.
  EXPECT_EQ(counter.note("origin a", start + 200 * second), 2);
}

TEST(RouteTable, ServicesThatTryAPin) {
  // The result of findRoute is used without a null check here, so each path listed must exist in
  // the table.
  for (const char* path : {"/ws/sign", "/ws/cert", "/ws/digest", "/ws/decrypt", "/ws/P7_Sign", "/ws/QM_P7Sign",
                           "/ws/XML_EnvelopingSign", "/ws/QM_Login", "/ws/chgPwd"})
    EXPECT_TRUE(findRoute(path)->takesPin) << path;
  for (const char* path : {"/ws/echo", "/ws/list", "/ws/time", "/ws/version", "/ws/listTpCert", "/ws/importCert",
                           "/ws/delTpCert", "/ws/verifyCert", "/ws/origins", "/ws/status"})
    EXPECT_FALSE(findRoute(path)->takesPin) << path;
}

TEST(RouteTable, TokenMadeOnlyForRoutesThatUseKeys) {
  Poco::Logger& logger = Poco::Logger::get("route-table-test");
  // Type "1" selects the user's files and "2" the card; each is tried on the same routes, so the
  // profile must follow the type and not the path.
  for (const char* type : {"1", "2"}) {
    for (const char* path : {"/ws/list", "/ws/sign", "/ws/encrypt", "/ws/importCert", "/ws/chgPwd"}) {
      Request request;
      request.type = type;
      // The answer callback does nothing, since the token is requested directly and no route
      // handler runs.
      Exchange exchange{request, logger, [](const std::string&) {}, *findRoute(path)};
      RequestToken token = requestToken(exchange);
      // Ends the test on an empty token, before its profile is read below.
      ASSERT_TRUE(token) << path;
      // The profile of the token's kind: the card's steps and choices, or the files'.
      const bool card = std::string(type) == "2";
      EXPECT_STREQ(token.profile().opening.code, card ? "ES0007" : "EM0014") << path;
      EXPECT_STREQ(token.profile().listing.code, card ? "EM0066" : "EM0065") << path;
      EXPECT_STREQ(token.profile().digestEngine, card ? "MOICA" : "OPENSSL") << path;
      EXPECT_EQ(token.profile().checksChains, !card) << path;
      EXPECT_EQ(token.profile().smimeEnvelopes, card) << path;
      // Only the user's files offer a password change.
      EXPECT_EQ(token.passwords() != nullptr, !card) << path;
      // The envelope routes' card, whatever the type.
      EXPECT_TRUE(requestCard(exchange)) << path;
    }
    // These routes use no keys, so asking for a token or a card on them is a programming error and
    // throws, whatever the type. Listing and deleting partner certificates belong here, while
    // importing one does get a token.
    for (const char* path : {"/ws/echo", "/ws/version", "/ws/listTpCert", "/ws/delTpCert", "/ws/verifyCert"}) {
      Request request;
      request.type = type;
      Exchange exchange{request, logger, [](const std::string&) {}, *findRoute(path)};
      EXPECT_THROW(requestToken(exchange), std::logic_error) << path;
      EXPECT_THROW(requestCard(exchange), std::logic_error) << path;
    }
  }
}

TEST(RouteTable, LoggedNamesAndFuncOfSharedAndMisspelledHandlers) {
  // The logged names are the protocol's own, misspellings included; a handler that
  // serves several routes logs each route's own name and "func".
  struct Case {
    // A null name or func means the route has none.
    const char* path;
    const char* logged;
    const char* func;
  } cases[] = {
      {"/ws/verify", "doVeryService", "verify"},
      {"/ws/selfVerify", "doSelfVeryService", "selfVerify"},
      {"/ws/encrypt", "doEncyService", nullptr},
      {"/ws/decrypt", "doDecyService", nullptr},
      {"/ws/QM_P7Verify", "doQMP7VeryService", "QM_P7Verify"},
      {"/ws/QM_DeEnvelope", "doQMDeEnvelpoeService", "QM_DeEnvelope"},
      {"/ws/importCert", "doImportCretService", "importCert"},
      {"/ws/listTpCert", "doListTpCretService", "listTpCert"},
      {"/ws/P7_Sign_Detach", "doP7SignDetachService", "P7_Sign_Detach"},
      {"/ws/SMIME_Verify", "doSmimeVerifyService", "SMIME_Verify"},
      {"/ws/SMIME_Encrypt", "doSmimeEncryptService", nullptr},
      {"/ws/list", nullptr, "list"},
      {"/ws/status", "doStatusService", "status"},
  };
  for (const Case& c : cases) {
    const Route* route = findRoute(c.path);
    ASSERT_NE(route, nullptr) << c.path;
    // Null becomes "" on both sides, because a std::string must not be built from a null pointer.
    EXPECT_EQ(route->handlerName ? std::string(route->handlerName) : "", c.logged ? c.logged : "") << c.path;
    EXPECT_EQ(route->func ? std::string(route->func) : "", c.func ? c.func : "") << c.path;
    // Tells a null func from an empty one, which the comparison above treats as equal.
    EXPECT_EQ(route->func == nullptr, c.func == nullptr) << c.path;
  }
}

TEST(Port, DefaultAndTruncation) {
  struct Case {
    const char* value;
    // The port keeps only the low 16 bits of the number: 70000 - 65536 = 4464, 65536 becomes 0 and
    // -1 becomes 65535.
    unsigned short port;
  } cases[] = {{nullptr, 9991}, {"9991", 9991}, {"70000", 4464}, {"65536", 0}, {"-1", 65535}};
  for (const auto& c : cases) {
    // A new configuration for each case, so that the null case really has no port set and shows
    // the default.
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    if (c.value) config->setString("WebSocketServer.port", c.value);
    EXPECT_EQ(configuredPort(*config), c.port);
  }
  Poco::AutoPtr<Poco::Util::MapConfiguration> bad = new Poco::Util::MapConfiguration;
  // Text that is no number throws instead of falling back to the default.
  bad->setString("WebSocketServer.port", "port");
  EXPECT_ANY_THROW(configuredPort(*bad));
}

TEST(ListeningAndDeadline, DefaultsAndValues) {
  Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
  EXPECT_EQ(configuredAddress(*config), "127.0.0.1");
  EXPECT_EQ(configuredRequestDeadline(*config), std::chrono::milliseconds(10000));
  EXPECT_EQ(configuredQuietDeadline(*config), std::chrono::milliseconds(300000));
  config->setString("WebSocketServer.address", "0.0.0.0");
  EXPECT_EQ(configuredAddress(*config), "0.0.0.0");
  config->setString("WebSocketServer.requestDeadline", "2.5");
  // The setting is in seconds and may have a fraction: 2.5 becomes 2500 milliseconds.
  EXPECT_EQ(configuredRequestDeadline(*config), std::chrono::milliseconds(2500));
  // Zero, negative values, words and "nan" are refused for both deadlines. So is 1e9, a proper
  // number, which shows that there is an upper limit too.
  for (const char* bad : {"0", "-3", "soon", "nan", "1e9"}) {
    config->setString("WebSocketServer.requestDeadline", bad);
    EXPECT_ANY_THROW(configuredRequestDeadline(*config)) << bad;
    config->setString("WebSocketServer.quietDeadline", bad);
    EXPECT_ANY_THROW(configuredQuietDeadline(*config)) << bad;
  }
}
