// The card session, the reader list and the card-key object against the project's
// test PKCS#11 module, as "HiCOSPKCS11.so" in the current directory, named by its path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "keys/card/CardModule.h"
#include "keys/card/CardProbe.h"
#include "keys/card/CardKeyObject.h"
#include "keys/card/MoicaSession.h"
#include "keys/card/CardModules.h"
#include "keys/card/ModuleSearch.h"
#include "keys/card/ReaderList.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

using namespace harbseal;
namespace fs = std::filesystem;

namespace {

// The test module is built beside the test programs.
std::string testModulePath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "libcorvexia_test_module.so").string();
}

// Runs each test in a fresh folder that holds the test module as HiCOSPKCS11.so, the
// module the settings name by its path.
class CardSession : public testing::Test {
 protected:
  void SetUp() override {
    original_ = fs::current_path();
    folder_ = fs::temp_directory_path() / ("harbseal-card-" + std::to_string(getpid()));
    fs::create_directories(folder_);
    fs::current_path(folder_);
    const std::string module = testModulePath();
    ASSERT_TRUE(fs::exists(module)) << module;
    fs::create_symlink(module, "HiCOSPKCS11.so");
    // The machine's registered card modules (p11-kit) stay out of the test.
    CardModuleSettings cardSettings;
    cardSettings.module = modulePath();
    cardSettings.p11kit = false;
    useCardModuleSettings(cardSettings);
    setenv("CORVEXIA_TEST_SLOT_IDS", "0,1,2,3", 1);
    unsetenv("CORVEXIA_TEST_READER_NAME");
  }
  void TearDown() override {
    fs::current_path(original_);
    fs::remove_all(folder_);
  }
  // A hook of the test module, reached through the module the session loaded.
  unsigned long moduleCounter(const char* hookName) {
    void* handle = dlopen("./HiCOSPKCS11.so", RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return ~0ul;
    auto hook = reinterpret_cast<unsigned long (*)()>(dlsym(handle, hookName));
    unsigned long count = hook ? hook() : ~0ul;
    dlclose(handle);
    return count;
  }
  unsigned long openModuleSessions() { return moduleCounter("corvexia_test_open_sessions"); }
  std::string modulePath() const { return (folder_ / "HiCOSPKCS11.so").string(); }

  fs::path original_;
  fs::path folder_;
};

// What `body` printed on standard output. Assertions inside are checked outside, so
// that their messages are not swallowed.
std::string printedBy(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The code `body` throws; the failure's error lines are added to `lines` when given.
std::string thrownCode(const std::function<void()>& body, std::vector<std::string>* lines = nullptr) {
  try {
    body();
  } catch (const ErrorCode& error) {
    if (lines) lines->insert(lines->end(), error.lines().begin(), error.lines().end());
    return error.code();
  }
  return "";
}

}  // namespace

TEST_F(CardSession, RefusedLoginsAnswerTheCardsCodeAndLine) {
  struct Case {
    int position;
    const char* pin;
    const char* code;
    const char* line;
  } cases[] = {
      {0, "999999", "EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:da0000a0"},
      {1, "999999", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會:da0000a0"},
      {2, "1234", "EM0074", "已鎖卡:da0000a4"},
      {0, "12", "EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: da0000a2"},
      {9, "1234", "EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:da000003"},
  };
  std::string printed;
  for (const Case& c : cases) {
    PinTries tries;
    MoicaSession session(&tries);
    session.Open(c.position);
    std::string code;
    std::vector<std::string> lines;
    printed += printedBy([&] { code = thrownCode([&] { session.Login(c.pin); }, &lines); });
    EXPECT_EQ(code, c.code) << c.position << " " << c.pin;
    // Wrong and locked are the card's verdict on the PIN; a PIN of the wrong length
    // or a card that cannot be reached tells nothing about it.
    const bool verdict = std::string(c.code) == "EM0073" || std::string(c.code) == "EM0072" ||
                         std::string(c.code) == "EM0074";
    EXPECT_EQ(tries.outcome(), verdict ? PinOutcome::Refused : PinOutcome::NotTried) << c.code;
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(session.loginCount(), 0);
    // A refused login leaves no card session behind.
    EXPECT_EQ(openModuleSessions(), 0u);
  }
  EXPECT_EQ(printed.find("999999"), std::string::npos) << "a PIN reached the log";
}

TEST_F(CardSession, WrongPinWithAnyOtherStatusWordCountsAsLocked) {
  // The card status word decides between the two "tries left" lines; anything else
  // is reported as a locked card.
  std::vector<std::string> lines;
  EXPECT_EQ(thrownCode([] { failLogin(0xDA0000A0, 0x6300); }, &lines), "EM0074");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "登入失敗，已鎖卡:da0000a0");
}

TEST_F(CardSession, WrongPinWithoutStatusWordIsToldByTheTokenFlags) {
  // Slot 3 gives no status word after a wrong PIN, as most modules do; its token
  // flags say what the module knows of the tries left, if anything.
  struct Case {
    const char* flags;
    const char* code;
    const char* line;
  } cases[] = {
      {nullptr, "EH0008", "登入失敗，密碼錯誤，剩餘次數不明:da0000a0"},
      {"0x10000", "EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:da0000a0"},
      {"0x20000", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會:da0000a0"},
      {"0x30000", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會:da0000a0"},
      {"0x40000", "EM0074", "登入失敗，已鎖卡:da0000a0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags ? c.flags : "no flags");
    if (c.flags) setenv("CORVEXIA_TEST_PIN_FLAGS", c.flags, 1);
    else unsetenv("CORVEXIA_TEST_PIN_FLAGS");
    std::string code;
    std::vector<std::string> lines;
    {
      MoicaSession session;
      session.Open(3);
      printedBy([&] { code = thrownCode([&] { session.Login("999999"); }, &lines); });
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(openModuleSessions(), 0u);
    // The right PIN ends the run of wrong ones, so the next case is not held back by
    // the count of wrong PINs against this card.
    MoicaSession right;
    right.Open(3);
    printedBy([&] { right.Login("1234"); });
  }
  unsetenv("CORVEXIA_TEST_PIN_FLAGS");
  // A status word of the card decides over the flags.
  EXPECT_EQ(thrownCode([] { failLogin(0xDA0000A0, 0x63C1, CKF_USER_PIN_COUNT_LOW); }), "EM0072");
  EXPECT_EQ(thrownCode([] { failLogin(0xDA0000A0, 0x6300, 0); }), "EM0074");
}

TEST_F(CardSession, NestedLoginsCloseTheCardSessionWhenTheLastEnds) {
  PinTries tries;
  MoicaSession session(&tries);
  session.Open(0);
  session.Login("1234");
  EXPECT_EQ(tries.outcome(), PinOutcome::Accepted);
  session.Login("ignored");  // counted, the card is not asked again
  EXPECT_EQ(session.loginCount(), 2);
  EXPECT_EQ(openModuleSessions(), 1u);
  session.Logout("1234");
  EXPECT_EQ(openModuleSessions(), 1u);
  session.Logout("1234");
  EXPECT_EQ(openModuleSessions(), 0u);
  // A second Open keeps the loaded module and rebinds the slot.
  session.Open(3);
  EXPECT_EQ(session.slotNumber(), 3);
  EXPECT_EQ(session.LoginNoPin(), 0);
  EXPECT_EQ(openModuleSessions(), 1u);
  session.LogoutNoPin();
  EXPECT_EQ(openModuleSessions(), 0u);
}

TEST_F(CardSession, TheModuleIsLoadedOnceAndKeptUntilShutdown) {
  // The test holds the module too, so that it stays mapped after shutdown unloads it
  // and its hooks tell what the agent did before C_Finalize.
  void* held = dlopen("./HiCOSPKCS11.so", RTLD_NOW);
  ASSERT_NE(held, nullptr) << dlerror();
  auto hook = [held](const char* name) {
    auto function = reinterpret_cast<unsigned long (*)()>(dlsym(held, name));
    return function ? function() : ~0ul;
  };
  unloadCardModule();  // what earlier tests left loaded
  const unsigned long finalizedBefore = hook("corvexia_test_finalize_calls");
  const unsigned long initializedBefore = hook("corvexia_test_initialize_calls");
  int opened = -1;
  unsigned long openWhileInUse = 0;
  std::string printed = printedBy([&] {
    for (int request = 0; request < 3; ++request) {
      MoicaSession session;
      session.Open(0);
      opened = session.LoginNoPin();
      openWhileInUse = openModuleSessions();
    }
  });
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(openWhileInUse, 1u);
  EXPECT_EQ(moduleDescription(), "Corvexia test module");
  // Each request logs out and closes its card session; the module stays initialised.
  EXPECT_EQ(openModuleSessions(), 0u);
  EXPECT_EQ(hook("corvexia_test_initialize_calls"), initializedBefore + 1);
  EXPECT_EQ(hook("corvexia_test_finalize_calls"), finalizedBefore);
  EXPECT_EQ(countOf(printed, "登出卡片Corvex.OK"), 3u);
  EXPECT_EQ(countOf(printed, "讀取Corvex程式庫:" + modulePath() + ", 0"), 1u) << printed;
  EXPECT_EQ(printed.find("卸載Corvex程式庫"), std::string::npos) << "no unload happened";

  // Shutdown finalises once, after the requests closed their card sessions.
  printed = printedBy([] { unloadCardModule(); });
  EXPECT_NE(printed.find("卸載Corvex程式庫:opened=0, 0, HiCOSPKCS11.so....OK, "), std::string::npos) << printed;
  EXPECT_EQ(hook("corvexia_test_finalize_calls"), finalizedBefore + 1);
  EXPECT_EQ(hook("corvexia_test_sessions_at_finalize"), 0u);
  dlclose(held);
  // A session that never used the card still writes its logout line.
  printed = printedBy([] { MoicaSession neverOpened; });
  EXPECT_NE(printed.find("登出卡片Corvex.OK"), std::string::npos);
}

TEST_F(CardSession, TheModuleIsSetUpAgainWhenItLosesItsStateOrItsFileChanges) {
  void* held = dlopen("./HiCOSPKCS11.so", RTLD_NOW);
  ASSERT_NE(held, nullptr) << dlerror();
  auto initializations = [held] {
    return reinterpret_cast<unsigned long (*)()>(dlsym(held, "corvexia_test_initialize_calls"))();
  };
  auto listReaders = [] {
    MoicaSession session;
    session.Open(0);
    buildReaderList(session);
    return session.readers().size();
  };
  printedBy([&] { EXPECT_EQ(listReaders(), 4u); });
  const unsigned long before = initializations();

  // The module forgets it was initialised (its device went away): the slot-list read
  // finds out, and the module is set up again within the same request.
  reinterpret_cast<void (*)()>(dlsym(held, "corvexia_test_lose_state"))();
  std::string printed = printedBy([&] { EXPECT_EQ(listReaders(), 4u); });
  EXPECT_EQ(initializations(), before + 1);
  EXPECT_NE(printed.find("卸載Corvex程式庫"), std::string::npos) << printed;

  // Another file in the module's place: loaded afresh by the next request.
  fs::remove("HiCOSPKCS11.so");
  fs::copy_file(testModulePath(), "HiCOSPKCS11.so");
  printed = printedBy([&] { EXPECT_EQ(listReaders(), 4u); });
  EXPECT_NE(printed.find("讀取Corvex程式庫:" + modulePath() + ", 0"), std::string::npos) << printed;
  // The same file again: nothing is loaded.
  printed = printedBy([&] { EXPECT_EQ(listReaders(), 4u); });
  EXPECT_EQ(printed.find("讀取Corvex程式庫"), std::string::npos) << printed;
  unloadCardModule();
  dlclose(held);
}

TEST_F(CardSession, AModuleThatFailedToComeBackIsTakenUpAgainWhileARequestStillHoldsIt) {
  void* held = dlopen("./HiCOSPKCS11.so", RTLD_NOW);
  ASSERT_NE(held, nullptr) << dlerror();
  auto finalizations = [held] {
    return reinterpret_cast<unsigned long (*)()>(dlsym(held, "corvexia_test_finalize_calls"))();
  };
  unloadCardModule();
  printedBy([] { ensureCardModules(); });
  // A request that read the slots holds the module.
  std::shared_ptr<pkcs11::Module> first = loadedCardModules().front().module;

  // The token went away and the module cannot be set up again for now: it is
  // dropped while that request still holds it.
  reinterpret_cast<void (*)()>(dlsym(held, "corvexia_test_lose_state"))();
  setenv("CORVEXIA_TEST_INITIALIZE_RESULT", "0x5", 1);
  printedBy([&] { EXPECT_FALSE(setUpAgain(first)); });
  EXPECT_FALSE(configuredModuleLoaded());
  unsetenv("CORVEXIA_TEST_INITIALIZE_RESULT");

  // The next request loads the module again; the first one sets up what it holds at
  // its end and lets go. One library, one set-up: the second request's session
  // survives both.
  MoicaSession second;
  bool setUp = false;
  unsigned long finalizedBefore = 0, finalizedAfter = 0, sessions = 0;
  int opened = -1;
  printedBy([&] {
    second.Open(0);
    setUp = setUpAgain(first);
    finalizedBefore = finalizations();
    first.reset();
    finalizedAfter = finalizations();
    opened = second.LoginNoPin();
    sessions = openModuleSessions();
    second.LogoutNoPin();
  });
  EXPECT_TRUE(setUp);
  EXPECT_EQ(finalizedAfter, finalizedBefore) << "letting go of the dropped module finalised the library";
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(loadedCardModules().size(), 1u);
  unloadCardModule();
  dlclose(held);
}

TEST_F(CardSession, TheModuleIsLockedOnlyWhileACardSessionIsOpen) {
  // Whether another request could use the module now.
  auto moduleFree = [] {
    bool free = false;
    std::thread other([&] {
      for (const CardModule& loaded : loadedCardModules()) {
        std::unique_lock<std::recursive_mutex> use(loaded.module->lock(), std::try_to_lock);
        free = use.owns_lock();
      }
    });
    other.join();
    return free;
  };
  MoicaSession session;
  printedBy([&] { session.Open(0); });
  EXPECT_TRUE(moduleFree());
  printedBy([&] {
    buildReaderList(session);
    CardKeyObject card(0, session);
  });
  EXPECT_TRUE(moduleFree()) << "reading the card leaves the module to others";
  printedBy([&] { session.Login("1234"); });
  EXPECT_FALSE(moduleFree()) << "a login holds the module until it ends";
  printedBy([&] { session.Logout("1234"); });
  EXPECT_TRUE(moduleFree());
}

TEST_F(CardSession, AFailedLogoutStillClosesTheSessionAndTheNextLoginWorks) {
  // A card pulled at the wrong moment: the module refuses the logout.
  setenv("CORVEXIA_TEST_LOGOUT_RESULT", "0x32", 1);
  for (int request = 0; request < 2; ++request) {
    MoicaSession session;
    std::string code;
    printedBy([&] {
      session.Open(0);
      code = thrownCode([&] { session.Login("1234"); });
      session.Logout("1234");
    });
    EXPECT_EQ(code, "") << "request " << request;
    EXPECT_EQ(openModuleSessions(), 0u) << "request " << request;
  }
  unsetenv("CORVEXIA_TEST_LOGOUT_RESULT");
}

TEST_F(CardSession, MissingModuleFailsOnlyForASlot) {
  fs::remove("HiCOSPKCS11.so");
  {
    MoicaSession session;
    EXPECT_NO_THROW(session.Open(-1));
    EXPECT_NE(session.LoginNoPin(), 0);
  }
  std::vector<std::string> lines;
  {
    MoicaSession session;
    EXPECT_EQ(thrownCode([&] { session.Open(0); }, &lines), "ES0008");
    EXPECT_EQ(thrownCode([&] { session.Login("123456"); }, &lines), "EM0075");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "讀取 CORVEXIA LIB 失敗, Error Code=DA000006");
}

TEST_F(CardSession, ReaderListEdgeCases) {
  MoicaSession session;
  session.Open(-1);

  setenv("CORVEXIA_TEST_SLOT_IDS", "11,0", 1);
  setenv("CORVEXIA_TEST_READER_NAME", "Reader \"Q\" \\ 1", 1);
  buildReaderList(session);
  ASSERT_EQ(session.readers().size(), 2u);
  const std::vector<ReaderInfo> readers = readerInfos(session);
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{readers[0].readerName, readers[0].cardVender, readers[0].moicaId,
                                      readers[0].cardATRId, readers[0].tokenUri}),
            (std::vector<std::string>{"Test Reader 11", "", "", "", ""}));
  EXPECT_FALSE(readers[0].isReady);
  EXPECT_EQ(readers[0].slotId, 11u);
  EXPECT_EQ(readers[1].readerName, "Reader \"Q\" \\ 1");
  EXPECT_TRUE(readers[1].isReady);
  EXPECT_EQ((std::vector<std::string>{readers[1].cardVender, readers[1].moicaId}),
            (std::vector<std::string>{"MOCK TOKEN", "TP03000000001230"}));
  EXPECT_EQ(readers[1].slotId, 0u);
  EXPECT_EQ(readers[1].module, modulePath());
  // The token's URI names it by what its module reports.
  EXPECT_NE(readers[1].tokenUri.find("pkcs11:"), std::string::npos) << readers[1].tokenUri;
  EXPECT_NE(readers[1].tokenUri.find("serial=TP03000000001230"), std::string::npos) << readers[1].tokenUri;
  EXPECT_NE(readers[1].tokenUri.find("token=MOCK%20TOKEN"), std::string::npos) << readers[1].tokenUri;

  setenv("CORVEXIA_TEST_SLOT_IDS", "", 1);
  // No reader: "no reader" while pcscd answers, its own code while it cannot be reached.
  const bool pcscdReachable = [] {
    SCARDCONTEXT pcsc = 0;
    const LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &pcsc);
    if (rc == SCARD_S_SUCCESS) SCardReleaseContext(pcsc);
    return rc != SCARD_E_NO_SERVICE;
  }();
  std::vector<std::string> noReaderLines;
  EXPECT_EQ(thrownCode([&] { buildReaderList(session); }, &noReaderLines), pcscdReachable ? "EM0066" : "EH0010");
  EXPECT_EQ(noReaderLines,
            std::vector<std::string>{pcscdReachable ? "找不到讀卡機設備"
                                                    : "無法連線智慧卡服務 pcscd，請啟動 pcscd.socket (sudo "
                                                      "systemctl start pcscd.socket)"});
  EXPECT_TRUE(readerInfos(session).empty());

  unsetenv("CORVEXIA_TEST_SLOT_IDS");  // twelve slots: more than the list has room for
  uint32_t thrown = 0;
  std::vector<std::string> slotLines;
  try {
    buildReaderList(session);
  } catch (const ErrorCode& failure) {
    EXPECT_FALSE(failure.hasCode());
    thrown = failure.result();
    slotLines = failure.lines();
  }
  EXPECT_EQ(thrown, 0xDA000150u);
  EXPECT_EQ(slotLines, std::vector<std::string>{"無任何smartcard讀卡機副程式(PCSC):da000150"});
}

TEST_F(CardSession, ASigningRequestReadsTheSlotListAndEachTokenOnce) {
  // The steps of a card signing: token selection lists the readers, the card-key
  // object reads the card, the PIN login; the module's slot list is read once, and
  // each of the four tokens once (its label, serial number, flags and URI alike).
  MoicaSession session;
  session.Open(3);
  const unsigned long before = moduleCounter("corvexia_test_slot_list_reads");
  const unsigned long tokensBefore = moduleCounter("corvexia_test_token_info_reads");
  ASSERT_NE(before, ~0ul);
  ASSERT_NE(tokensBefore, ~0ul);
  printedBy([&] {
    buildReaderList(session);
    EXPECT_FALSE(session.onPinPad());
    CardKeyObject card(3, session, CardRead::SignatureCertificate);
    session.Login("1234");
    session.Logout("1234");
  });
  EXPECT_EQ(moduleCounter("corvexia_test_slot_list_reads") - before, 1u);
  EXPECT_EQ(moduleCounter("corvexia_test_token_info_reads") - tokensBefore, 4u);
}

TEST_F(CardSession, TheTokenFlagsAreReadAgainAfterALogin) {
  MoicaSession session;
  session.Open(3);
  unsetenv("CORVEXIA_TEST_PIN_FLAGS");
  printedBy([&] { buildReaderList(session); });
  EXPECT_EQ(session.tokenFlags() & CKF_USER_PIN_FINAL_TRY, 0u);
  // The card's counters change behind the request: the flags read stay those of this
  // request until a login, which changes them.
  setenv("CORVEXIA_TEST_PIN_FLAGS", "0x20000", 1);
  EXPECT_EQ(session.tokenFlags() & CKF_USER_PIN_FINAL_TRY, 0u);
  printedBy([&] {
    session.Login("1234");
    session.Logout("1234");
  });
  EXPECT_NE(session.tokenFlags() & CKF_USER_PIN_FINAL_TRY, 0u);
  // A refused PIN is judged by the flags the card has after the refusal.
  printedBy([&] { EXPECT_EQ(thrownCode([&] { session.Login("9999"); }), "EM0072"); });
  unsetenv("CORVEXIA_TEST_PIN_FLAGS");
}

TEST_F(CardSession, ASignatureReadsTheSignatureCertificateAlone) {
  // Slot 0 holds twelve certificate objects: reading every certificate lists them in
  // one search (not one per object), a bare signature's read looks for the
  // signature certificate only.
  MoicaSession session;
  session.Open(0);
  printedBy([&] { buildReaderList(session); });
  auto searches = [&](CardRead read) {
    const unsigned long before = moduleCounter("corvexia_test_object_searches");
    printedBy([&] { CardKeyObject card(0, session, read); });
    return moduleCounter("corvexia_test_object_searches") - before;
  };
  const unsigned long all = searches(CardRead::AllCertificates);
  const unsigned long signatureOnly = searches(CardRead::SignatureCertificate);
  EXPECT_LE(all, 5u);
  EXPECT_LT(signatureOnly, all);
  EXPECT_EQ(openModuleSessions(), 0u);
}

TEST_F(CardSession, TheVersionReadsTheModuleDescriptionWithoutACardSession) {
  unloadCardModule();
  bool lockFree = false;
  unsigned long sessionsOpen = ~0ul;
  std::string seen;
  const std::string printed = printedBy([&] {
    withCardModuleDescription([&](const std::string& description) {
      seen = description;
      for (const CardModule& loaded : loadedCardModules()) {
        std::unique_lock<std::recursive_mutex> use(loaded.module->lock(), std::try_to_lock);
        lockFree = use.owns_lock();
      }
      sessionsOpen = openModuleSessions();
      printLog("the answer");
    });
  });
  EXPECT_EQ(seen, "Corvexia test module");
  EXPECT_TRUE(lockFree) << "no module is held while the answer is made";
  EXPECT_EQ(sessionsOpen, 0u);
  // The module was loaded for it, and the card's closing line follows the answer.
  EXPECT_NE(printed.find("讀取Corvex程式庫:" + modulePath() + ", 0"), std::string::npos) << printed;
  const size_t answer = printed.find("the answer");
  ASSERT_NE(answer, std::string::npos);
  EXPECT_NE(printed.find("登出卡片Corvex.OK", answer), std::string::npos) << printed;
  // A module that is not there is no error: the description stays as it was.
  unloadCardModule();
  fs::remove("HiCOSPKCS11.so");
  printedBy([&] { EXPECT_NO_THROW(withCardModuleDescription([&](const std::string& d) { seen = d; })); });
  EXPECT_EQ(seen, "Corvexia test module");
}

TEST_F(CardSession, CardKeyObjectNeedsAReadableCard) {
  MoicaSession session;
  session.Open(0);
  setenv("CORVEXIA_TEST_SLOT_IDS", "11,1,0", 1);
  // Outside the list; a reader without a card; a token without a serial number.
  EXPECT_EQ(thrownCode([&] { CardKeyObject card(3, session); }), "EM0066");
  EXPECT_EQ(thrownCode([&] { CardKeyObject card(0, session); }), "EM0008");
  EXPECT_EQ(thrownCode([&] { CardKeyObject card(1, session); }), "EM0008");
  // A card whose objects are no certificates: no certificate, nothing kept open.
  CardKeyObject card(2, session);
  EXPECT_FALSE(card.signatureCert);
  EXPECT_FALSE(card.enciphermentCert);
  EXPECT_EQ(sk_X509_num(card.certificates.get()), 0);
  EXPECT_EQ(openModuleSessions(), 0u);
}

TEST(CardTypeFromAtr, PrintableBytesEightToTwentyThree) {
  struct Case {
    std::vector<unsigned char> atr;
    const char* type;
  } cases[] = {
      {{0x3B, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 'C', 0, 'D'}, "ABC"},
      {{0x3B, 0, 0, 0, 0, 0, 0, 0, 'A', 0x01, 'B', 0xFF, 'C'}, "ABC"},
      {{0x3B, 0, 0, 0, 0, 0, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9'}, "12345678"},
      {{0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B}, ""},
      {{0x3B, 'A', 'B'}, ""},
      {{0x3B, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 'Z'}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cardTypeFromAtr(c.atr.data(), c.atr.size()), c.type);
}

TEST(ModuleSearch, ChoosesTheFirstTrustedFileFromTheProgramsFolders) {
  const fs::path original = fs::current_path();
  const fs::path root = fs::temp_directory_path() / ("harbseal-search-" + std::to_string(getpid()));
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path();
  fs::create_directories(root / "run");
  fs::create_directories(root / "install");
  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", fs::perms::group_write, fs::perm_options::add);
  // Started in a folder that holds a module of the name: it is never looked at.
  fs::current_path(root / "run");
  const std::string name = "harbseal-m-" + std::to_string(getpid()) + ".so";
  std::ofstream(root / "run" / name).put('x');
  CardModuleSettings settings;
  settings.module = name;
  settings.companion = "c.so";
  settings.installDir = (root / "install").string();  // no trailing slash
  const bool root_user = geteuid() == 0;
  struct Case {
    const char* what;
    fs::path file;       // where the module is put ("" for nowhere)
    std::string module;  // what is chosen
    bool refused;        // not to be loaded: the loader could take the current folder's
  } cases[] = {
      {"only in the current folder", "", name, true},
      {"in the install folder", root / "install" / name, (root / "install" / name).string(), false},
      {"in the program's folder, before the install folder", program / name, (program / name).string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.file.empty()) std::ofstream(c.file).put('x');
    const CardModulePaths paths = findCardModule(settings);
    EXPECT_EQ(paths.module, c.module);
    EXPECT_EQ(paths.refused.empty(), !c.refused) << paths.refused;
    EXPECT_TRUE(paths.skipped.empty());
  }
  fs::remove(root / "run" / name);
  fs::remove(program / name);
  fs::remove(root / "install" / name);

  // Files another user could have planted or changed are passed over.
  std::vector<std::pair<std::string, fs::path>> planted = {{"a folder its group can write", root / "shared"}};
  if (root_user) {
    fs::create_directories(root / "theirs");
    planted.emplace_back("a file of another user", root / "theirs");
  }
  for (const auto& [what, folder] : planted) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(fs::exists(folder));
    std::ofstream(folder / name).put('x');
    if (folder == root / "theirs") {
      ASSERT_EQ(chown((folder / name).c_str(), 65534, 65534), 0);
    }
    settings.installDir = folder.string();
    CardModulePaths paths;
    const std::string out = printedBy([&] { paths = findCardModule(settings); });
    EXPECT_EQ(paths.module, name);  // left to the system's library search
    ASSERT_EQ(paths.skipped.size(), 1u);
    EXPECT_EQ(paths.skipped[0].rfind((folder / name).string() + ": ", 0), 0u) << paths.skipped[0];
    EXPECT_NE(out.find("Skipped card module " + (folder / name).string()), std::string::npos) << out;
    // Named by its path, it is refused as well.
    settings.module = (folder / name).string();
    paths = findCardModule(settings);
    EXPECT_EQ(paths.module, (folder / name).string());
    EXPECT_EQ(paths.companion, (folder / "c.so").string());
    EXPECT_NE(paths.refused, "");
    settings.module = name;
  }
  settings.module = (root / "install" / name).string();
  std::ofstream(root / "install" / name).put('x');
  EXPECT_EQ(findCardModule(settings).refused, "");
  settings.module = "/opt/x/lib/m.so";
  EXPECT_EQ(findCardModule(settings).companion, "/opt/x/lib/c.so");
  fs::current_path(original);
  fs::remove_all(root);
}
