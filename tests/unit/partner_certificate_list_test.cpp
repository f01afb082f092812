/*
 * Runs the partner certificate list against real TP.pfx stores and compares the JSON records that
 * come out. One suite-wide CA issues four certificates that differ in key usage; each test writes
 * some of them under a temporary folder, names that folder in settings_ and lists again. A lookup
 * takes two steps that must keep their order: selectPartnerCertificate builds the list and gives a
 * position, and partnerCertificate, which gets no settings, answers from the list already built.
 * The last test feeds a certificate stack straight to certificateList, with no store involved.
 */
#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <filesystem>

#include "pki/CertificateInfo.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "partners/PartnerCertificateList.h"
#include "protocol/AnswerJson.h"
#include "protocol/AnswerRecords.h"
#include "tests/unit/TestPki.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
using testpki::CertSpec;
namespace fs = std::filesystem;

namespace {

// The list as an answer shows it.
Poco::JSON::Array::Ptr listed(const Settings& settings, const std::string& filter) {
  return partnerListRecords(partnerList(settings, filter));
}

// Keeps the order of the array and any repeats, so comparing the result with a vector checks order
// and duplicates as well as membership.
std::vector<std::string> serials(const Poco::JSON::Array::Ptr& array, const char* key = "serialNo") {
  std::vector<std::string> out;
  for (size_t i = 0; i < array->size(); ++i) {
    out.push_back(array->getObject(static_cast<unsigned>(i))->getValue<std::string>(key));
  }
  return out;
}

// Key and certificates are static and made once for the suite. GoogleTest builds a new fixture
// object for each test, so root_ and settings_ start fresh every time.
class PartnerListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = testpki::makeRsaKey().release();
    CertSpec caSpec;
    caSpec.subject = {{"CN", "Partner Root"}};
    caSpec.serialHex = "0A";
    caSpec.ca = true;
    // The CA carries both usages that the filters look for. Its absence from the "Conf" and "Auth"
    // lists is therefore due to its being a CA, not to a missing usage bit.
    caSpec.keyUsage = "keyCertSign, cRLSign, dataEncipherment, digitalSignature";
    ca_ = testpki::makeCert(caSpec, key_).release();
    // Needs key_ and ca_ to be set already. The one RSA key serves the CA and every certificate
    // issued here, so only serial number, usage and subject tell them apart.
    auto issue = [](const char* serial, const char* usage, std::vector<std::pair<std::string, std::string>> subject) {
      CertSpec profile;
      profile.serialHex = serial;
      profile.keyUsage = usage;
      profile.subject = std::move(subject);
      return testpki::makeCert(profile, key_, ca_, key_).release();
    };
    conf_ = issue("C1", "dataEncipherment", {{"O", "Conf \"Co\", Ltd"}, {"CN", "Conf"}});
    auth_ = issue("A1", "digitalSignature", {{"CN", "Auth"}});
    both_ = issue("B1", "digitalSignature, dataEncipherment", {{"CN", "Both"}});
    none_ = issue("D1", "", {{"CN", "NoUsage"}});
  }
  static void TearDownTestSuite() {
    for (X509* cert : {ca_, conf_, auth_, both_, none_}) X509_free(cert);
    EVP_PKEY_free(key_);
  }
  void SetUp() override {
    // A missing store is filled from a TP.pfx in the working folder, so each test moves to an
    // empty one of its own. The working folder belongs to the whole process and has to be put back
    // before root_ goes away.
    saved_ = fs::current_path();
    fs::create_directories(root_.path / "work");
    fs::current_path(root_.path / "work");
  }
  void TearDown() override {
    fs::current_path(saved_);
  }
  // Returns the parent of "quellmar", because that is what applicationDataFolders names. The store
  // has no key and an empty password, and the order of certs becomes the order of the list.
  fs::path folderWithStore(const std::string& name, std::initializer_list<X509*> certs) {
    fs::path folder = root_.path / name;
    fs::create_directories(folder / "quellmar");
    testpki::writePkcs12((folder / "quellmar" / "TP.pfx").string(), "", nullptr, nullptr, certs);
    return folder;
  }

  static EVP_PKEY* key_;
  static X509 *ca_, *conf_, *auth_, *both_, *none_;
  testpki::TempDir root_;
  Settings settings_;
  fs::path saved_;
};
EVP_PKEY* PartnerListTest::key_;
X509 *PartnerListTest::ca_, *PartnerListTest::conf_, *PartnerListTest::auth_,
    *PartnerListTest::both_, *PartnerListTest::none_;

}  // namespace

// Only the exact word "Auth" selects by digitalSignature. The other non-empty filters here,
// "Authentication" and "auth" included, give the dataEncipherment list C1, B1. D1 has no key usage
// and shows up only under the empty filter.
TEST_F(PartnerListTest, FiltersSelectByUsageAndSkipCas) {
  fs::path data = folderWithStore("data", {ca_, conf_, auth_, both_, none_});
  settings_.applicationDataFolders = data.string();
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {"0A", "C1", "A1", "B1", "D1"}},
      {"Conf", {"C1", "B1"}},
      {"Auth", {"A1", "B1"}},
      {"Authentication", {"C1", "B1"}},
      {"auth", {"C1", "B1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(serials(listed(settings_, c.filter)), c.expected) << c.filter;
  testing::internal::CaptureStdout();
  auto all = listed(settings_, "");
  const std::string trace = testing::internal::GetCapturedStdout();
  auto first = all->getObject(0);
  EXPECT_EQ(first->getValue<std::string>("isCA"), "true");
  auto conf = all->getObject(1);
  // The subject was built as O, then CN, and is shown in reverse. The quotes and the comma inside
  // the O value appear as they are, without escapes.
  EXPECT_EQ(conf->getValue<std::string>("subject"), "CN=Conf, O=Conf \"Co\", Ltd");
  EXPECT_EQ(conf->getValue<std::string>("subjectCn"), "Conf");
  EXPECT_EQ(conf->getValue<std::string>("isCA"), "false");
  EXPECT_EQ(conf->getValue<std::string>("notAfter").size(), 23u);
  // The trace shows the list with members on lines of their own, in this order.
  // (The console writes the line ends escaped.)
  EXPECT_NE(trace.find("產生交易夥伴清單: \\n[{\"subject\":\"CN=Partner Root\",\\n\"subjectCn\":\"Partner Root\",\\n"
                       "\"serialNo\":\"0A\",\\n\"notBefore\":"),
            std::string::npos)
      << trace;
}

// A1 is in both folders but listed once, at the place the first folder gives it. Were the second
// folder read first, the order would be C1, A1 and the positions below would swap.
TEST_F(PartnerListTest, FirstFolderWinsAndLookupIsExact) {
  fs::path one = folderWithStore("one", {auth_});
  fs::path two = folderWithStore("two", {conf_, auth_});
  settings_.applicationDataFolders = one.string() + ";" + two.string();
  EXPECT_EQ(serials(listed(settings_, "")), (std::vector<std::string>{"A1", "C1"}));

  EXPECT_EQ(selectPartnerCertificate(settings_, "A1"), 0);
  EXPECT_EQ(selectPartnerCertificate(settings_, "C1"), 1);
  // Serial numbers are compared as text: another case, a prefix, a longer string and a leading
  // zero all miss, although "0A1" is the same number as "A1".
  for (const char* miss : {"a1", "c1", "A", "A10", "", "0A1"}) {
    EXPECT_EQ(selectPartnerCertificate(settings_, miss), -1) << miss;
  }
  // The certificate handed out is the caller's own reference.
  X509Ptr cert = partnerCertificate(1, "C1");
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_cmp(cert.get(), conf_), 0);
  // Position 0 holds A1, yet the serial number decides and C1 is still found. An unknown serial
  // number gives null, not whatever stands at the position.
  EXPECT_EQ(serialNumberHex(partnerCertificate(0, "C1").get()), "C1");  // stale position
  EXPECT_FALSE(partnerCertificate(0, "ZZ"));
  selectPartnerCertificate(settings_, "A1");  // a rebuild frees the old entries, not our reference
  EXPECT_EQ(serialNumberHex(cert.get()), "C1");
}

TEST_F(PartnerListTest, EmptyStoresAndMissingStore) {
  // No certificate folder at all: no partner certificates.
  settings_.applicationDataFolders = "";
  EXPECT_EQ(listed(settings_, "")->size(), 0u);

  fs::path missing = root_.path / "missing";
  fs::create_directories(missing / "quellmar");
  settings_.applicationDataFolders = missing.string();
  try {
    partnerList(settings_, "");
    // ADD_FAILURE does not return from the test, so the copying half below still runs.
    ADD_FAILURE() << "no partner store and no TP.pfx to copy";
  } catch (const ErrorCode& error) {
    EXPECT_EQ(error.code(), "EM0020");
  }
  // With a TP.pfx in the working folder the store is copied and listed.
  testpki::writePkcs12("TP.pfx", "", nullptr, nullptr, {both_});
  EXPECT_EQ(serials(listed(settings_, "Auth")), std::vector<std::string>{"B1"});
  EXPECT_TRUE(fs::exists(missing / "quellmar" / "TP.pfx"));
}

TEST_F(PartnerListTest, CertificateListRecords) {
  // Six certificates go in with auth_ twice, and the first of the two keeps its place.
  auto certs = testpki::stackOf({ca_, conf_, auth_, both_, none_, auth_});
  auto array = certificateListRecords(certificateList(certs.get()));
  ASSERT_EQ(array->size(), 5u);  // the repeated serial number is left out
  struct Case {
    const char* serial;
    const char* isConf;
    const char* isAuth;
    const char* isCA;
    const char* usage;
  } cases[] = {
      {"0A", "true", "true", "true", "Signature, Encipherment"},
      {"C1", "true", "false", "false", "Encipherment"},
      {"A1", "false", "true", "false", "Signature"},
      {"B1", "true", "true", "false", "Signature, Encipherment"},
      {"D1", "false", "false", "false", ""},
  };
  for (unsigned i = 0; i < 5; ++i) {
    auto record = array->getObject(i);
    const Case& c = cases[i];
    EXPECT_EQ(record->getValue<std::string>("serialNo"), c.serial);
    EXPECT_EQ(record->getValue<std::string>("isConf"), c.isConf) << c.serial;
    EXPECT_EQ(record->getValue<std::string>("isAuth"), c.isAuth) << c.serial;
    EXPECT_EQ(record->getValue<std::string>("isCA"), c.isCA) << c.serial;
    EXPECT_EQ(record->getValue<std::string>("usage"), c.usage) << c.serial;
    EXPECT_EQ(record->getValue<std::string>("issuer"), "CN=Partner Root");
    EXPECT_EQ(record->getValue<std::string>("issuerCn"), "Partner Root");
  }
  EXPECT_EQ(array->getObject(1)->getValue<std::string>("subject"), "CN=Conf, O=Conf \"Co\", Ltd");
  // As the answer writer writes it: members in byte order of their names.
  Poco::JSON::Object answer;
  answer.set("record", array->getObject(1));
  // A search from position 0 that must return 0 means "starts with", and the text stops before the
  // first date. In byte order capitals precede small letters, so isCA comes before isConf.
  EXPECT_EQ(serializeAnswerObject(answer).rfind(
                "{\"record\":{\"isAuth\":\"false\",\"isCA\":\"false\",\"isConf\":\"true\","
                "\"issuer\":\"CN=Partner Root\",\"issuerCn\":\"Partner Root\",\"notAfter\":",
                0),
            0u);

  EXPECT_TRUE(certificateList(nullptr).empty());
}
