// Who may call and how much: origin approvals, the PIN throttle, connection
// deadlines and waiting limits, header log lines, files others could have planted.
#include <gtest/gtest.h>

#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "TestPki.h"
#include "app/ConnectionLimits.h"
#include "app/HeaderLog.h"
#include "keys/guard/PinThrottle.h"
#include "platform/OriginPolicy.h"
#include "platform/TrustedFile.h"

using namespace harbseal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step reads it.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(Origins, NormalisedAsBrowsersWriteThem) {
  // Scheme and host become lower case, the default port of the scheme and a single closing slash
  // are dropped, and another port is kept. User names, paths, blanks, line breaks and ports
  // outside 1 to 65535 make the text no origin at all. A line break matters doubly, as the
  // approvals file holds one origin per line.
  struct Case {
    const char* text;
    const char* normal;  // null: no origin
  } cases[] = {
      {"https://app.example", "https://app.example"},
      {"HTTPS://App.Example:8443/", "https://app.example:8443"},
      {"https://app.example:443", "https://app.example"},
      {"http://app.example:80", "http://app.example"},
      {"http://127.0.0.1:9991", "http://127.0.0.1:9991"},
      {"https://[::1]:9991", "https://[::1]:9991"},
      {"null", nullptr},
      {"", nullptr},
      {"app.example", nullptr},
      {"https://", nullptr},
      {"https://app.example/path", nullptr},
      {"https://user@app.example", nullptr},
      {"https://app.example:0", nullptr},
      {"https://app.example:99999", nullptr},
      {"https://app example", nullptr},
      {"https://app.example\r\nX: y", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> normal = normalizeOrigin(c.text);
    if (c.normal) {
      // ASSERT ends the test here, so the empty optional is never dereferenced on the next line.
      ASSERT_TRUE(normal.has_value()) << c.text;
      EXPECT_EQ(*normal, c.normal) << c.text;
    } else {
      EXPECT_FALSE(normal.has_value()) << c.text << " -> " << normal.value_or("");
    }
  }
}

TEST(Origins, CallerTable) {
  testpki::TempDir dir;
  const std::string file = dir.str() + "/config/origins.txt";
  // The config folder does not exist yet, so approving has to create it along with the file.
  OriginApprovals(file).approve("https://approved.example");
  OriginApprovals(file).notePending("https://pending.example");

  // The setting is split at commas and at blanks, which is why "bad entry" is reported as two
  // ignored entries while the valid one beside it still counts.
  OriginPolicy policy(9991, "https://configured.example, bad entry", file);
  EXPECT_EQ(policy.ignoredSettingEntries(), (std::vector<std::string>{"bad", "entry"}));
  OriginPolicy any(9991, "*", file);
  // A missing origin and an empty one differ: without the header the caller is a local program,
  // with an empty value it is a page and refused. The agent's own page needs https, a loopback
  // name and the same port, so 9992 or http is not enough. The star admits every other page, even
  // "null", but does not turn the own page into a merely allowed one.
  struct Case {
    bool hasOrigin;
    const char* origin;
    Caller byDefault;
    Caller withStar;
  } cases[] = {
      {false, "", Caller::LocalProgram, Caller::LocalProgram},
      {true, "https://localhost:9991", Caller::OwnPage, Caller::OwnPage},
      {true, "https://127.0.0.1:9991", Caller::OwnPage, Caller::OwnPage},
      {true, "https://localhost:9992", Caller::RefusedPage, Caller::AllowedPage},
      {true, "http://localhost:9991", Caller::RefusedPage, Caller::AllowedPage},
      {true, "https://approved.example", Caller::AllowedPage, Caller::AllowedPage},
      {true, "https://configured.example", Caller::AllowedPage, Caller::AllowedPage},
      {true, "https://pending.example", Caller::RefusedPage, Caller::AllowedPage},
      {true, "https://evil.example", Caller::RefusedPage, Caller::AllowedPage},
      {true, "null", Caller::RefusedPage, Caller::AllowedPage},
      {true, "", Caller::RefusedPage, Caller::AllowedPage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.classify(c.hasOrigin, c.origin), c.byDefault) << c.origin;
    EXPECT_EQ(any.classify(c.hasOrigin, c.origin), c.withStar) << c.origin;
  }
}

TEST(Origins, SitesByThePublicSuffixList) {
  // The site is the public suffix plus one label, without scheme and port: co.uk is a suffix, so
  // a.b.example.co.uk belongs to example.co.uk. A host that is itself a suffix, a single label or
  // an IP address stands for itself.
  struct Case {
    const char* origin;
    const char* site;
  } cases[] = {
      {"https://a.evil.example", "evil.example"},
      {"https://x.y.evil.example:8443", "evil.example"},
      {"https://shop.example.co.uk", "example.co.uk"},
      {"https://a.b.example.co.uk", "example.co.uk"},
      {"https://alice.github.io", "alice.github.io"},  // a public suffix of its own: each user a site
      {"https://bob.github.io", "bob.github.io"},
      {"https://co.uk", "co.uk"},
      {"http://localhost:8080", "localhost"},
      {"https://192.168.1.20:444", "192.168.1.20"},
      {"https://[::1]:9991", "[::1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(siteOfOrigin(c.origin), c.site) << c.origin;
}

TEST(Origins, OneApprovalQuestionPerSiteAndIntervalAndNoneAfterTwoRefusals) {
  testpki::TempDir dir;
  OriginPolicy policy(9991, "", dir.str() + "/origins.txt");
  using std::chrono::minutes;
  // The time is passed in by the caller, so the test can move through an hour without waiting.
  const OriginPolicy::Clock::time_point t0 = OriginPolicy::Clock::now();
  const auto later = [&](int m) { return t0 + minutes(m); };
  EXPECT_TRUE(policy.claimApprovalDialog("https://a.evil.example", t0));
  policy.refuseForThisRun("https://a.evil.example");
  // The steps depend on each other and must run in this order, because each granted claim starts
  // the interval of its site. The claim refused at minute 4 must not restart it, or the one at
  // minute 6 would still be too early.
  struct Step {
    const char* origin;
    int minute;
    bool asked;  // a dialog may be shown now
  } steps[] = {
      {"https://b.evil.example", 1, false},  // the same site within the interval
      {"https://evil.example", 4, false},
      {"https://other.example", 4, true},  // another site
      {"https://alice.github.io", 4, true},
      {"https://bob.github.io", 4, true},
      {"https://c.evil.example", 6, true},  // the interval has passed
  };
  for (const Step& step : steps)
    EXPECT_EQ(policy.claimApprovalDialog(step.origin, later(step.minute)), step.asked) << step.origin;
  // The site has one refusal so far, that of a.evil.example; the question granted to
  // c.evil.example has not been answered yet.
  EXPECT_FALSE(policy.refusedThisRun("https://d.evil.example"));
  // A second refusal of the site refuses all of it for the run, without a question.
  policy.refuseForThisRun("https://c.evil.example");
  EXPECT_TRUE(policy.refusedThisRun("https://d.evil.example"));
  // An hour is far beyond the interval, so here it is the two refusals that hold the question
  // back.
  EXPECT_FALSE(policy.claimApprovalDialog("https://d.evil.example", later(60)));
  EXPECT_FALSE(policy.refusedThisRun("https://shop.other.example"));
  // Refusing one origin twice is one refusal.
  policy.refuseForThisRun("https://other.example");
  // The count goes by different origins of a site, so a page that is refused again does not shut
  // out its neighbours.
  policy.refuseForThisRun("https://other.example");
  EXPECT_FALSE(policy.refusedThisRun("https://shop.other.example"));
}

TEST(Origins, ApprovalsPersistAndReachARunningAgent) {
  testpki::TempDir dir;
  const std::string file = dir.str() + "/harbseal/origins.txt";
  // There is no file at this point; a missing file means that nothing is approved.
  OriginApprovals agent(file);
  EXPECT_FALSE(agent.isApproved("https://a.example"));
  agent.notePending("https://a.example");
  agent.notePending("https://b.example");

  // Another process (the command line) approves one; the agent sees it at once.
  OriginApprovals commandLine(file);
  commandLine.approve("https://a.example");
  EXPECT_TRUE(agent.isApproved("https://a.example"));
  // Approving moves the origin from the pending list to the approved one, so it is not listed
  // twice.
  OriginLists lists = agent.lists();
  EXPECT_EQ(lists.approved, (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(lists.pending, (std::vector<std::string>{"https://b.example"}));

  // A pending origin noted by the agent does not undo the command line's approval.
  agent.notePending("https://c.example");
  // Had the agent written back the lists it read earlier, the approval made through the other
  // object would be lost; a change must start from what the file holds now.
  EXPECT_EQ(OriginApprovals(file).lists().approved, (std::vector<std::string>{"https://a.example"}));

  EXPECT_TRUE(commandLine.revoke("https://a.example"));
  // The result tells whether there was an approval to take back.
  EXPECT_FALSE(commandLine.revoke("https://a.example"));
  EXPECT_FALSE(agent.isApproved("https://a.example"));

  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // Only the owner may read or write the file, whatever the umask of the process.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Each line holds the state, a blank and the origin. A revoked origin loses its approved line
  // instead of getting a mark.
  EXPECT_NE(readText(file).find("pending https://b.example\n"), std::string::npos);
  EXPECT_EQ(readText(file).find("approved https://"), std::string::npos);
  // No temporary file may stay behind in the folder after the writes above.
  for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(Origins, PendingListIsBounded) {
  testpki::TempDir dir;
  OriginApprovals approvals(dir.str() + "/origins.txt");
  // Five more than the list holds: site0 to site4, the oldest, fall out, so the list starts at
  // site5 and ends with the newest.
  for (size_t i = 0; i < OriginApprovals::kMaxPending + 5; ++i)
    approvals.notePending("https://site" + std::to_string(i) + ".example");
  OriginLists lists = approvals.lists();
  ASSERT_EQ(lists.pending.size(), OriginApprovals::kMaxPending);
  EXPECT_EQ(lists.pending.front(), "https://site5.example");
  EXPECT_EQ(lists.pending.back(), "https://site" + std::to_string(OriginApprovals::kMaxPending + 4) + ".example");
}

TEST(Origins, ApprovalsOthersCouldWriteAreIgnored) {
  testpki::TempDir dir;
  const fs::path folder = dir.path / "shared";
  fs::create_directory(folder);
  writeText(folder / "origins.txt", "approved https://planted.example\n");
  // The file itself was written by this user; the folder alone is what disqualifies it, as anyone
  // who can write there could put another file in its place.
  fs::permissions(folder, fs::perms::all);  // 0777
  OriginApprovals approvals((folder / "origins.txt").string());
  EXPECT_FALSE(approvals.isApproved("https://planted.example"));
  fs::permissions(folder, fs::perms::owner_all);
  // With the folder safe again, the next change of the file is read.
  writeText(folder / "origins.new", "approved https://planted.example\n");
  // The text and the name stay the same, so the replacement can be noticed only by the file's
  // identity or times, not by its size or path.
  fs::rename(folder / "origins.new", folder / "origins.txt");
  EXPECT_TRUE(approvals.isApproved("https://planted.example"));
}

TEST(TrustedFiles, OwnerAndWritersOfFileAndFolder) {
  testpki::TempDir dir;
  const fs::path safe = dir.path / "safe";
  const fs::path open = dir.path / "open";
  fs::create_directory(safe);
  fs::create_directory(open);
  // The sticky bit keeps others from removing the file, but it does not make the folder
  // acceptable.
  fs::permissions(open, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
  writeText(safe / "HARBSEL.pem", "x");
  writeText(open / "HARBSEL.pem", "x");
  writeText(safe / "group.pem", "x");
  fs::permissions(safe / "group.pem", fs::perms::group_write, fs::perm_options::add);
  fs::create_symlink(open / "HARBSEL.pem", safe / "link.pem");

  // An empty result means the file is accepted; otherwise the text gives the reason.
  EXPECT_EQ(untrustedFileReason((safe / "HARBSEL.pem").string()), "");
  EXPECT_NE(untrustedFileReason((open / "HARBSEL.pem").string()).find("can be written by every user"),
            std::string::npos);
  EXPECT_NE(untrustedFileReason((safe / "group.pem").string()).find("can be written by its group"), std::string::npos);
  // A link in a safe folder to a file in an open one is judged by where the file is.
  EXPECT_NE(untrustedFileReason((safe / "link.pem").string()).find(open.string()), std::string::npos);
  // A file that cannot be examined gets a reason too, so a missing one is never taken for
  // accepted.
  EXPECT_NE(untrustedFileReason((safe / "missing.pem").string()), "");

  // Only root can give a file away, so for other users this part is skipped.
  if (geteuid() == 0) {
    writeText(safe / "theirs.pem", "x");
    ASSERT_EQ(chown((safe / "theirs.pem").c_str(), 65534, 65534), 0);
    EXPECT_NE(untrustedFileReason((safe / "theirs.pem").string()).find("belongs to another user"), std::string::npos);
  }
}

TEST(PinThrottleTest, WaitsDoubleAfterThreeWrongAndResetOnRight) {
  PinThrottle throttle;
  auto now = PinThrottle::Clock::now();
  // Only an admitted attempt is finished. One that was turned away never tried a PIN and must not
  // be counted.
  auto attempt = [&](PinOutcome outcome) {
    PinThrottle::Decision d = throttle.admit("page", now);
    if (d.admitted) throttle.finish("page", outcome, now);
    return d;
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(attempt(PinOutcome::Refused).admitted) << i;
  // Each round runs into the wait, sees it through and enters one more wrong PIN, which doubles
  // the next wait until it stays at 30 seconds. Asking during a wait does not lengthen it: for 2
  // seconds the clock moves 1.7, the remaining 0.3 is reported as 1, and after 0.3 more the
  // attempt is admitted.
  for (int expected : {1, 2, 4, 8, 16, 30, 30}) {
    PinThrottle::Decision early = attempt(PinOutcome::Refused);
    ASSERT_FALSE(early.admitted);
    EXPECT_EQ(early.secondsLeft, expected);
    now += std::chrono::milliseconds(expected * 1000 - 300);
    EXPECT_EQ(throttle.admit("page", now).secondsLeft, 1);  // still refused, rounded up
    now += 300ms;
    EXPECT_TRUE(attempt(PinOutcome::Refused).admitted);
  }
  // Another caller is not held up; a request that never tried its PIN changes nothing.
  EXPECT_TRUE(throttle.admit("local programs", now).admitted);
  throttle.finish("local programs", PinOutcome::NotTried, now);
  // The last round ended with a wrong PIN, so a full wait of 30 seconds has to pass first.
  now += 30s;
  EXPECT_TRUE(attempt(PinOutcome::NotTried).admitted);
  EXPECT_TRUE(attempt(PinOutcome::Accepted).admitted);  // that request was still taken
  // The accepted PIN cleared the record: three wrong ones are free again and the fourth attempt
  // has to wait.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(attempt(PinOutcome::Refused).admitted) << i;
  EXPECT_FALSE(attempt(PinOutcome::Refused).admitted);
}

TEST(PinThrottleTest, ParallelAttemptsCannotOutrunTheCount) {
  PinThrottle throttle;
  auto now = PinThrottle::Clock::now();
  ASSERT_TRUE(throttle.admit("page", now).admitted);
  throttle.finish("page", PinOutcome::Refused, now);
  // One wrong PIN on record: two more may run at once, a third must wait.
  EXPECT_TRUE(throttle.admit("page", now).admitted);
  // Attempts that are still running count as if they might fail: one wrong PIN and two running
  // make three. Otherwise many requests sent at once would all be admitted before the first one
  // finished.
  EXPECT_TRUE(throttle.admit("page", now).admitted);
  PinThrottle::Decision third = throttle.admit("page", now);
  EXPECT_FALSE(third.admitted);
  // No wait is running yet, but the refused caller must still be told a time above zero.
  EXPECT_GE(third.secondsLeft, 1);
  throttle.finish("page", PinOutcome::Refused, now);
  throttle.finish("page", PinOutcome::Refused, now);
  // Both running attempts failed, so now there are three wrong PINs on record and the ordinary
  // wait applies.
  EXPECT_FALSE(throttle.admit("page", now).admitted);
}

TEST(PinThrottleTest, ARefusalOutweighsAnAcceptanceWithinARequest) {
  // An accepted PIN clears the caller's record in the throttle. If it won over a refusal in the
  // same request, a file with a known PIN could be used to wipe out wrong guesses at another.
  PinTries tries;
  EXPECT_EQ(tries.outcome(), PinOutcome::NotTried);
  tries.accepted();
  EXPECT_EQ(tries.outcome(), PinOutcome::Accepted);
  tries.refused();
  tries.accepted();  // a second file took the PIN the first one refused
  EXPECT_EQ(tries.outcome(), PinOutcome::Refused);
}

TEST(HeaderLogLines, CredentialsMaskedAndLinesCut) {
  // Names are compared without regard to case but logged as they were sent. The whole name has to
  // match, so X-Cookie-Note keeps its value.
  struct Case {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"Cookie", "session=abc123", "Cookie: ***"},
      {"cookie", "session=abc123", "cookie: ***"},
      {"Set-Cookie", "id=1; HttpOnly", "Set-Cookie: ***"},
      {"Authorization", "Bearer token", "Authorization: ***"},
      {"AUTHORIZATION", "Basic dXNlcjpwdw==", "AUTHORIZATION: ***"},
      {"Proxy-Authorization", "Basic x", "Proxy-Authorization: ***"},
      {"Origin", "https://app.example", "Origin: https://app.example"},
      {"X-Cookie-Note", "kept", "X-Cookie-Note: kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(headerLogLine(c.name, c.value), c.line);

  // The limit covers the whole line, with the name and the colon, and not just the value.
  EXPECT_EQ(headerLogLine("X-Long", std::string(8000, 'a')).size(), kMaxHeaderLogLine);
  EXPECT_EQ(headerLogLine("Cookie", std::string(8000, 'a')), "Cookie: ***");
  // Three-byte characters are never split.
  std::string chinese;
  // 400 characters make 1200 bytes. The cut keeps 341 of them, 1023 bytes, because the next one
  // would end at byte 1026.
  for (int i = 0; i < 400; ++i) chinese += "憑";
  std::string cut = cutLogLine(chinese);
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(cut, chinese.substr(0, 1023));
  EXPECT_EQ(cutLogLine("short"), "short");
}

TEST(WaitingLimit, FourPerGroup) {
  // Declared before the slots, so that it is still there when the destructors of the slots give
  // their places back.
  WaitingRequests counts(kMaxWaitingPerGroup);
  std::vector<std::unique_ptr<WaitingSlot>> slots;
  for (int i = 0; i < 4; ++i) {
    slots.push_back(std::make_unique<WaitingSlot>(counts, "origin https://a.example"));
    EXPECT_TRUE(slots.back()->held());
  }
  // A temporary slot lives until the end of its statement. This one got no place, so its
  // destructor must not give one back; the count of 3 below would otherwise be lower.
  EXPECT_FALSE(WaitingSlot(counts, "origin https://a.example").held());
  EXPECT_TRUE(WaitingSlot(counts, "origin https://b.example").held());
  slots.front()->release();
  // Four places less one release leave 3; a second release that counted would leave 2 and let one
  // request too many wait.
  slots.front()->release();  // once only
  EXPECT_EQ(counts.waiting("origin https://a.example"), 3);
  EXPECT_TRUE(WaitingSlot(counts, "origin https://a.example").held());
  // Destroying the slots returns the places still held. The first was released before, and the
  // count ends at 0 and not below.
  slots.clear();
  EXPECT_EQ(counts.waiting("origin https://a.example"), 0);
}

TEST(Deadlines, CutsASilentConnectionButNotOneWhoseRequestArrived) {
  // Port 0 lets the system choose a free port, which the clients then take from the listener's
  // address.
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  // The system completes the connection from the listener's queue, so one thread can connect first
  // and accept afterwards.
  Poco::Net::StreamSocket silentClient(listener.address());
  Poco::Net::StreamSocket silent = listener.acceptConnection();
  Poco::Net::StreamSocket politeClient(listener.address());
  Poco::Net::StreamSocket polite = listener.acceptConnection();

  ConnectionDeadlines deadlines(200ms, 200ms, Poco::Logger::get("deadline-test"));
  deadlines.arm(silent);
  deadlines.arm(polite);
  // Disarming stands for the arrival of the request: from here on the deadline must leave this
  // connection alone.
  deadlines.disarm(polite);

  // The read of the silent connection ends by itself; nothing was sent to it.
  auto read = std::async(std::launch::async, [&] {
    char byte = 0;
    return silent.receiveBytes(&byte, 1);
  });
  // The limit is far above the 200 ms deadline, so a slow machine does not fail the test.
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  // Zero bytes means that the connection was ended, as opposed to data or an exception.
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(deadlines.expired(), 1u);

  politeClient.sendBytes("x", 1);
  char byte = 0;
  // If the byte never came, the read would end with a timeout after 30 seconds instead of blocking
  // the test run.
  polite.setReceiveTimeout(Poco::Timespan(30, 0));
  EXPECT_EQ(polite.receiveBytes(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(deadlines.expired(), 1u);
}
