/*
 * Checks the steps that come before a soft token is used: normalising the algorithm name,
 * selecting the user's certificate by name, and finding the partner certificate by serial number.
 * Each step returns an optional ErrorCode, which applied() records in the request so that a test
 * can compare code and messages. SelectionTest builds a small certificate folder tree in a
 * temporary directory, and its tests reach that tree through settings_, which the requests point
 * to.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "keys/KeySource.h"
#include "keys/card/ModuleSearch.h"
#include "partners/PartnerLookup.h"
#include "protocol/Request.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "services/RequestToken.h"
#include "tests/unit/TestPki.h"

using namespace harbseal;
namespace fs = std::filesystem;

namespace {
// Applies a check's failure to the request as the service skeleton does; true when
// the check passed.
bool applied(Request& r, const std::optional<ErrorCode>& failure) {
  if (failure) r.failed(*failure);
  return !failure;
}
}  // namespace

// The all-lower and all-upper spellings pass and come out in lower case; cert and default pass but
// leave the name empty. Mixed case, a hyphen or a trailing space is refused, and the refused text
// stays as it was given.
TEST(AlgorithmCheck, NormalisesTheListedFormsOnly) {
  struct Case {
    const char* algo;
    bool passes;
    const char* normalised;
  } cases[] = {
      {"", true, ""},          {"sha1", true, "sha1"},     {"SHA1", true, "sha1"},
      {"sha256", true, "sha256"}, {"SHA256", true, "sha256"}, {"cert", true, ""},
      {"CERT", true, ""},      {"default", true, ""},     {"DEFAULT", true, ""},
      {"md5", false, "md5"},   {"Sha256", false, "Sha256"}, {"sha-256", false, "sha-256"},
      {"Default", false, "Default"}, {"sha256 ", false, "sha256 "},
  };
  for (const Case& c : cases) {
    Request r;
    r.algo = c.algo;
    EXPECT_EQ(applied(r, r.algorithmCheck()), c.passes) << c.algo;
    EXPECT_EQ(r.algo, c.normalised) << c.algo;
    EXPECT_EQ(r.errorCode, c.passes ? "" : "EM0029") << c.algo;
    EXPECT_EQ(r.messages, c.passes ? std::vector<std::string>{}
                                   : std::vector<std::string>{"查無此演算法"});
    EXPECT_TRUE(r.success);
  }
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's registered card modules (p11-kit) stay out of the test.
    CardModuleSettings cardSettings;
    cardSettings.p11kit = false;
    useCardModuleSettings(cardSettings);
    // Each user has a folder under quellmar, named like the user, with the certificate file inside
    // either as abc.pfx or with the Auth_ prefix.
    fs::path q = dir_.path / "appdata" / "quellmar";
    fs::create_directories(q / "abc");
    fs::create_directories(q / "xyz");
    for (const char* file : {"abc/abc.pfx", "xyz/Auth_xyz.pfx"}) {
      // Empty files are enough here, because selection must succeed without reading a key from
      // them.
      FILE* f = std::fopen((q / file).c_str(), "wb");
      std::fclose(f);
    }
    EvpPkeyPtr key = testpki::makeRsaKey();
    testpki::CertSpec profile;
    // The serial number that the partner lookup tests search for.
    profile.serialHex = "0ABC";
    X509Ptr partner = testpki::makeCert(profile, key.get());
    testpki::writePkcs12((q / "TP.pfx").string(), "", nullptr, nullptr, {partner.get()});
    settings_.applicationDataFolders = (dir_.path / "appdata").string();
  }

  // The request only borrows settings_, so a test may change the folders afterwards, and the
  // request must not outlive the fixture.
  Request request(const char* type, const char* slotName, int slotNumber = -1) const {
    Request r;
    r.settings = &settings_;
    r.type = type;
    r.slotName = slotName;
    r.slotNumber = slotNumber;
    return r;
  }

  // The token selection as a service runs it, with the request's own token; `position`
  // gets the slot the token works on afterwards.
  static bool selectToken(Request& r, int& position) {
    std::unique_ptr<KeySource> keys = keySourceFor(tokenRequestOf(r)).keys;
    const bool selected = applied(r, keys->select());
    // The chosen slot is read from the key source and not from the request, and it is read after a
    // failed selection too.
    position = keys->slotNumber();
    return selected;
  }
  static bool selectToken(Request& r) {
    int position = -1;
    return selectToken(r, position);
  }

  testpki::TempDir dir_;
  Settings settings_;
};

// The position is the place in the user list: abc is 0 and xyz is 1. Names must match a listed one
// exactly, so "ABC" and "../abc" are not found. A slot given as a number does not choose a user: 0
// is refused although abc stands at that place.
TEST_F(SelectionTest, UserCertificatesAreChosenByNameOnly) {
  struct Case {
    const char* type;
    const char* slotName;
    int slotNumber;
    bool selected;
    int position;
    const char* code;
    const char* message;
  } cases[] = {
      {"0", "abc", -1, true, 0, "", nullptr},
      {"0", "xyz", -1, true, 1, "", nullptr},
      {"", "xyz", -1, true, 1, "", nullptr},
      {"0", "ABC", -1, false, -1, "EM0004", "憑證不存在"},
      {"0", "", 0, false, 0, "EM0004", "憑證不存在"},   // "slot" given as a number
      {"0", "../abc", -1, false, -1, "EM0004", "憑證不存在"},
      {"2", "", 0, false, 0, "ES0008", nullptr},  // no card module here: the card cannot be opened
  };
  for (const Case& c : cases) {
    Request r = request(c.type, c.slotName, c.slotNumber);
    // A value that no case expects, so a position that was never set cannot pass.
    int position = -2;
    EXPECT_EQ(selectToken(r, position), c.selected) << c.type << "/" << c.slotName;
    EXPECT_EQ(position, c.position) << c.slotName;
    EXPECT_EQ(r.errorCode, c.code) << c.slotName;
    EXPECT_EQ(r.messages.size(), c.message ? 1u : 0u);
    if (c.message && !r.messages.empty()) {
      EXPECT_EQ(r.messages[0], c.message);
    }
  }
}

TEST_F(SelectionTest, ListFailuresMapToCodes) {
  // A certificate folder that does not exist: no code of its own, so EM0067.
  settings_.applicationDataFolders = (dir_.path / "missing").string();
  Request r = request("0", "abc");
  EXPECT_FALSE(selectToken(r));
  EXPECT_EQ(r.errorCode, "EM0067");
  EXPECT_EQ(r.messages, std::vector<std::string>{"憑證使用者列表讀取失敗"});

  // No partner store and no TP.pfx to copy: the thrown code, no message added.
  fs::remove(dir_.path / "appdata" / "quellmar" / "TP.pfx");
  settings_.applicationDataFolders = (dir_.path / "appdata").string();
  fs::path saved = fs::current_path();
  // A partner store to copy is looked for in the working directory, so the test moves to a folder
  // that holds none.
  fs::current_path(dir_.path);
  Request s = request("0", "abc");
  EXPECT_FALSE(selectToken(s));
  EXPECT_EQ(s.errorCode, "EM0020");
  EXPECT_TRUE(s.messages.empty());

  Request p;
  p.settings = &settings_;
  p.remoteDn = "0ABC";
  EXPECT_FALSE(applied(p, partnerLookup(p)));
  EXPECT_EQ(p.errorCode, "EM0020");
  EXPECT_TRUE(p.messages.empty());
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // checks above are EXPECTs, which do not return early, so this line is reached after a failed
  // one too.
  fs::current_path(saved);
}

// The serial number is compared whole and with its case: 0abc, ABC without the leading zero and
// 0ABC0 all miss. An empty name is a different error from an unknown one.
TEST_F(SelectionTest, PartnerLookupBySerialNumber) {
  struct Case {
    const char* remoteDn;
    bool found;
    const char* code;
    const char* message;
  } cases[] = {
      {"0ABC", true, "", nullptr},
      {"0abc", false, "EM0004", "憑證不存在"},
      {"ABC", false, "EM0004", "憑證不存在"},
      {"0ABC0", false, "EM0004", "憑證不存在"},
      {"", false, "EM0083", "交易夥伴憑證名稱為空值"},
  };
  for (const Case& c : cases) {
    Request r;
    r.settings = &settings_;
    r.remoteDn = c.remoteDn;
    EXPECT_EQ(applied(r, partnerLookup(r)), c.found) << c.remoteDn;
    // The store holds a single certificate, so a hit is at 0; a miss leaves -1.
    EXPECT_EQ(r.partnerPosition, c.found ? 0 : -1) << c.remoteDn;
    EXPECT_EQ(r.errorCode, c.code) << c.remoteDn;
    if (c.message) {
      EXPECT_EQ(r.messages, std::vector<std::string>{c.message});
    }
  }
  // A store that cannot be put in place (its folder is missing) fails to open
  // without a code of its own: EM0084.
  fs::copy_file(dir_.path / "appdata" / "quellmar" / "TP.pfx", dir_.path / "TP.pfx");
  fs::path saved = fs::current_path();
  // With TP.pfx now in the working directory there is a store to copy. What fails is the missing
  // target folder, which gives EM0084 where a missing source gives EM0020.
  fs::current_path(dir_.path);
  settings_.applicationDataFolders = (dir_.path / "missing").string();
  Request r;
  r.settings = &settings_;
  r.remoteDn = "0ABC";
  EXPECT_FALSE(applied(r, partnerLookup(r)));
  EXPECT_EQ(r.errorCode, "EM0084");
  EXPECT_EQ(r.messages, std::vector<std::string>{"讀取交易夥伴憑證失敗"});
  fs::current_path(saved);
}
