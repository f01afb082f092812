// Module loading, slots, token texts, login and object enumeration against the
// project's test PKCS#11 module (see TestModule.cpp for what each slot plays).
#include "corvexia/CorvexiaBasic.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A variable that is set but empty counts as unset, so the compiled-in default applies. The result
// may point into the environment, which setenv and unsetenv can change; callers here copy it into
// a std::string before any ScopedEnv runs.
const char* env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string testModule() { return env("CORVEXIA_TEST_MODULE", CORVEXIA_TEST_MODULE_DEFAULT); }

// An environment variable a test module reads on each call, set (or, with a null
// value, unset) for one scope.
class ScopedEnv {
 public:
  // Works because the module runs in this same process: its getenv sees what is set here. The
  // destructor unsets the variable instead of restoring it, so a value it had before the scope is
  // gone afterwards.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(name_); }
  // A copy's destructor would unset the variable while the original scope still relies on it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer, not a copy: the name must outlive the object, as the string literals passed
  // here do.
  const char* name_;
};

// The test module's own counters, reached through our reference on the module.
struct ModuleProbe {
  // While this reference is held, CloseLibrary cannot unmap the module, so the counters stay
  // readable after the context is closed.
  void* handle = nullptr;
  unsigned long (*openSessions)() = nullptr;
  unsigned long (*loginCalls)() = nullptr;

  // Loading the same file twice in one process yields the same instance, so these functions read
  // the counters that calls through the context change. If loading or a lookup fails, the pointers
  // stay null, and SetUp checks for that.
  ModuleProbe() {
    handle = dlopen(testModule().c_str(), RTLD_NOW);
    if (!handle) return;
    openSessions = reinterpret_cast<unsigned long (*)()>(dlsym(handle, "corvexia_test_open_sessions"));
    loginCalls = reinterpret_cast<unsigned long (*)()>(dlsym(handle, "corvexia_test_login_calls"));
  }
  ~ModuleProbe() {
    if (handle) dlclose(handle);
  }
};

// Each test starts with a freshly initialised context and no session. A test that closes the
// library itself has to initialise ctx_ again before it ends, so that TearDown closes a live
// module.
class ModuleAccess : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, which then sees an all-null
  // context; CloseLibrary answers 0 for that.
  void SetUp() override {
    ASSERT_TRUE(probe_.openSessions && probe_.loginCalls) << testModule();
    ASSERT_EQ(InitLibrary(testModule().c_str(), &ctx_), 0u);
  }
  void TearDown() override {
    if (ctx_.session) LogoutToken(&ctx_);
    EXPECT_EQ(CloseLibrary(&ctx_), 0u);
  }

  // Works for the getters that share this signature. len goes in as the buffer's capacity and
  // comes back as the text length without the NUL. 80 bytes hold the longest field, a 64-character
  // slot description, plus the NUL. A failure and a blank text both give "", so callers compare
  // the code as well.
  std::string text(uint32_t (*get)(PKCS11*, uint32_t, char*, uint32_t*), uint32_t slot, uint32_t* code) {
    char buf[80];
    uint32_t len = sizeof buf;
    *code = get(&ctx_, slot, buf, &len);
    return *code == 0 ? std::string(buf, len) : std::string();
  }

  ModuleProbe probe_;
  PKCS11 ctx_ = {nullptr, nullptr, nullptr};
};

TEST(ModuleLoading, FailuresLeaveAClearedContextAndNothingLoaded) {
  struct Case {
    const char* name;
    const char* path;
    uint32_t code;
  };
  // Named so that it outlives the table, which stores only its c_str().
  const std::string noEntry = env("CORVEXIA_TEST_NO_ENTRY", CORVEXIA_TEST_NO_ENTRY_DEFAULT);
  const Case cases[] = {
      {"null path", nullptr, 0xDA000007u},
      {"missing file", "/nonexistent/libnothing.so", 0xDA000006u},
      {"no C_GetFunctionList", noEntry.c_str(), 0xDA000006u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale non-null pointers go in, so the null checks below pass only if InitLibrary clears all
    // three fields even when it fails.
    int junk = 0;
    PKCS11 ctx = {&junk, &junk, &junk};
    EXPECT_EQ(InitLibrary(c.path, &ctx), c.code);
    EXPECT_EQ(ctx.module, nullptr);
    EXPECT_EQ(ctx.session, nullptr);
    EXPECT_EQ(ctx.reserved, nullptr);
    // The missing module is reported ahead of the null arguments.
    EXPECT_EQ(GetSlotID(&ctx, nullptr, nullptr), CORVEXIA_NO_MODULE);
    EXPECT_EQ(CloseLibrary(&ctx), 0u);
  }
  // A library that is not a PKCS#11 module is unloaded again.
  EXPECT_EQ(dlopen(noEntry.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(ModuleLoading, EveryTokenFunctionNeedsAModule) {
  PKCS11 ctx = {nullptr, nullptr, nullptr};
  char text[8];
  uint32_t len = sizeof text, count = 4, slots[4];
  unsigned char id[8];
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // All the calls run, in the order written, before the first comparison. A failure below
  // therefore shows the code but not which function gave it.
  const uint32_t codes[] = {
      GetLibraryDesc(&ctx, text, &len),
      GetSlotID(&ctx, slots, &count),
      GetSlotDesc(&ctx, 0, text, &len),
      IsTokenPresent(&ctx, 0),
      GetTokenLabel(&ctx, 0, text, &len),
      GetTokenSerialNumber(&ctx, 0, text, &len),
      LoginToken(&ctx, 0, nullptr, nullptr),
      LogoutToken(&ctx),
      GetKeyNum(&ctx, &count),
      GetKeyID(&ctx, 0, id, &len),
      GetKey(&ctx, id, 4, &key),
      GetCertNum(&ctx, &count),
      GetCertID(&ctx, 0, id, &len),
      GetCert(&ctx, id, 4, &cert),
      GetSignatureCert(&ctx, &cert),
      GetEnciphermentKey(&ctx, &key),
      GetCertByKU(&ctx, &cert, 0x80),
      GetKeyByKU(&ctx, &key, 0x30),
  };
  for (uint32_t code : codes) EXPECT_EQ(code, CORVEXIA_NO_MODULE);
  EXPECT_EQ(CloseLibrary(&ctx), 0u);
}

// Both contexts share one loaded module with a single initialised flag. Closing the first clears
// it for the second too, whose own close must still succeed and drop its reference.
TEST(ModuleLoading, SecondContextAcceptsAnInitialisedModule) {
  const std::string path = testModule();
  PKCS11 first = {nullptr, nullptr, nullptr}, second = {nullptr, nullptr, nullptr};
  ASSERT_EQ(InitLibrary(path.c_str(), &first), 0u);
  ASSERT_EQ(InitLibrary(path.c_str(), &second), 0u);  // CKR_CRYPTOKI_ALREADY_INITIALIZED
  EXPECT_EQ(CloseLibrary(&first), 0u);
  EXPECT_EQ(CloseLibrary(&second), 0u);  // CKR_CRYPTOKI_NOT_INITIALIZED
}

TEST(ModuleLoading, ARefusedFinalizeIsReportedAndTheModuleStaysLoaded) {
  const std::string path = env("CORVEXIA_TEST_PLAIN_MODULE", CORVEXIA_TEST_PLAIN_MODULE_DEFAULT);
  struct Case {
    const char* name;
    const char* finalizeResult;  // null: C_Finalize succeeds
    // The module's own result is reported on top of 0xDA000000: CKR_DEVICE_ERROR, 0x30, becomes
    // 0xDA000030.
    uint32_t code;
    bool staysLoaded;
  };
  // The refusal comes last: the module it leaves loaded stays so until the program ends.
  const Case cases[] = {
      {"finalised", nullptr, 0, false},
      // CKR_DEVICE_ERROR: threads of the module's own may still run, so it is not unloaded.
      {"refused", "0x30", 0xDA000030u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS11 ctx = {nullptr, nullptr, nullptr};
    ASSERT_EQ(InitLibrary(path.c_str(), &ctx), 0u);
    {
      // The inner scope limits the setting to this one close.
      ScopedEnv finalizeResult("CORVEXIA_TEST_FINALIZE_RESULT", c.finalizeResult);
      EXPECT_EQ(CloseLibrary(&ctx), c.code);
    }
    // The context is cleared even when C_Finalize refused, so the close cannot be retried through
    // it.
    EXPECT_EQ(ctx.module, nullptr);
    // With RTLD_NOLOAD a hit still adds a reference, which has to be given back below.
    void* held = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(held != nullptr, c.staysLoaded);
    if (held) dlclose(held);
  }
}

TEST_F(ModuleAccess, SlotListRespectsTheCapacity) {
  uint32_t slots[20];
  uint32_t count = 10;
  EXPECT_EQ(GetSlotID(&ctx_, slots, &count), CORVEXIA_BUFFER_TOO_SMALL);
  // A list that is too short leaves count at the caller's capacity; it does not report the 12
  // slots needed.
  EXPECT_EQ(count, 10u);

  count = 20;
  ASSERT_EQ(GetSlotID(&ctx_, slots, &count), 0u);
  ASSERT_EQ(count, 12u);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(slots[i], i);

  count = 20;
  // A null list is a size query: the code is "too small" although 20 would be enough, and here
  // count does become 12.
  EXPECT_EQ(GetSlotID(&ctx_, nullptr, &count), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 12u);
}

TEST_F(ModuleAccess, BlankPaddedTextsAreTrimmed) {
  struct Case {
    const char* name;
    uint32_t (*get)(PKCS11*, uint32_t, char*, uint32_t*);
    uint32_t slot;
    uint32_t code;
    std::string expected;
  };
  // PKCS#11 texts are fixed-width fields padded with blanks and without a NUL. "Reader 3 " is 9
  // characters, so 55 more fill all 64 and leave no blank to stop at. Slots 4 to 11 exist without
  // a token (0xE0, CKR_TOKEN_NOT_PRESENT), while 12 is the first slot that does not exist (0x03,
  // CKR_SLOT_ID_INVALID).
  const Case cases[] = {
      {"slot 0 description", GetSlotDesc, 0, 0, "Test Reader 0"},
      {"blank slot description", GetSlotDesc, 1, 0, ""},
      {"full slot description", GetSlotDesc, 3, 0, "Reader 3 " + std::string(55, 'D')},
      {"label", GetTokenLabel, 0, 0, "MOCK TOKEN"},
      {"blank label", GetTokenLabel, 1, 0, ""},
      {"serial number", GetTokenSerialNumber, 0, 0, "TP03000000001230"},
      {"blank serial number", GetTokenSerialNumber, 1, 0, ""},
      {"no token", GetTokenLabel, 5, 0xDA0000E0u, ""},
      {"no slot", GetSlotDesc, 12, 0xDA000003u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t code = 0;
    EXPECT_EQ(text(c.get, c.slot, &code), c.expected);
    EXPECT_EQ(code, c.code);
  }

  char label[16];
  uint32_t len = 10;  // exactly the label's length: no room for the NUL
  std::memset(label, 'x', sizeof label);
  EXPECT_EQ(GetTokenLabel(&ctx_, 0, label, &len), CORVEXIA_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 10u);
  // The refused call wrote nothing into the buffer.
  EXPECT_EQ(label[0], 'x');
  // Ten characters and the NUL just fit; the length reported back leaves the NUL out.
  len = 11;
  ASSERT_EQ(GetTokenLabel(&ctx_, 0, label, &len), 0u);
  EXPECT_EQ(len, 10u);
  EXPECT_STREQ(label, "MOCK TOKEN");

  // An all-blank label is the empty text, even with a null buffer.
  len = 16;
  // Filled again so that the NUL found in front must come from this call.
  std::memset(label, 'x', sizeof label);
  ASSERT_EQ(GetTokenLabel(&ctx_, 1, label, &len), 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(label[0], '\0');
  len = 5;
  EXPECT_EQ(GetTokenLabel(&ctx_, 1, nullptr, &len), 0u);
  EXPECT_EQ(len, 0u);

  char description[40];
  len = sizeof description;
  ASSERT_EQ(GetLibraryDesc(&ctx_, description, &len), 0u);
  EXPECT_STREQ(description, "Corvexia test module");
}

// One return value carries both the answer and the error: 1 and 0 are answers, while 0xDA000003 is
// a failure that would pass a plain truth test. Slots 3 and 4 are the two sides of the token
// boundary.
TEST_F(ModuleAccess, TokenPresence) {
  EXPECT_EQ(IsTokenPresent(&ctx_, 0), 1u);
  EXPECT_EQ(IsTokenPresent(&ctx_, 3), 1u);
  EXPECT_EQ(IsTokenPresent(&ctx_, 4), 0u);
  EXPECT_EQ(IsTokenPresent(&ctx_, 12), 0xDA000003u);  // CKR_SLOT_ID_INVALID
}

TEST_F(ModuleAccess, LoginResultsAndDeviceErrors) {
  struct Case {
    const char* name;
    uint32_t slot;
    std::string pin;
    uint32_t code;
    // 0xABCD means LoginToken left the caller's variable alone. With no token, C_OpenSession fails
    // and there is no session to ask. A PIN of the wrong length does reach C_Login, which resets
    // the device error to 0 before refusing it.
    uint32_t deviceError;
  };
  const Case cases[] = {
      {"right PIN", 0, "1234", 0, 0x9000},
      {"wrong PIN, two tries left", 0, "9999", 0xDA0000A0u, 0x63C2},
      {"wrong PIN, one try left", 1, "9999", 0xDA0000A0u, 0x63C1},
      {"locked PIN", 2, "1234", 0xDA0000A4u, 0x6983},
      {"PIN too short for the card", 0, "12", 0xDA0000A2u, 0},
      {"longest PIN the buffer holds", 0, std::string(255, '7'), 0xDA0000A2u, 0},
      {"no token", 5, "1234", 0xDA0000E0u, 0xABCD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t deviceError = 0xABCD;
    // The module's counter is not reset between cases, so only the difference counts.
    const unsigned long loginsBefore = probe_.loginCalls();
    EXPECT_EQ(LoginToken(&ctx_, c.slot, c.pin.c_str(), &deviceError), c.code);
    EXPECT_EQ(deviceError, c.deviceError);
    if (c.code == 0) {
      EXPECT_EQ(probe_.openSessions(), 1u);
      EXPECT_EQ(LogoutToken(&ctx_), 0u);
    } else {
      // A failed login leaves neither a session record nor an open session behind.
      EXPECT_EQ(ctx_.session, nullptr);
      // Slots without a token fail at C_OpenSession, before C_Login could be counted.
      if (c.slot < 4) {
        EXPECT_EQ(probe_.loginCalls(), loginsBefore + 1);
      }
    }
    EXPECT_EQ(probe_.openSessions(), 0u);
  }
}

// 255 bytes is the longest PIN passed on, as the login table above shows; from 256 the library
// answers by itself, opens no session and leaves deviceError untouched.
TEST_F(ModuleAccess, OverlongPinNeverReachesTheModule) {
  for (size_t length : {256u, 300u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string pin(length, '1');
    uint32_t deviceError = 0xABCD;
    const unsigned long loginsBefore = probe_.loginCalls();
    EXPECT_EQ(LoginToken(&ctx_, 0, pin.c_str(), &deviceError), CORVEXIA_PIN_LEN_RANGE);
    EXPECT_EQ(probe_.loginCalls(), loginsBefore);
    EXPECT_EQ(probe_.openSessions(), 0u);
    EXPECT_EQ(deviceError, 0xABCDu);
    EXPECT_EQ(ctx_.session, nullptr);
  }
}

TEST_F(ModuleAccess, OneSessionPerContext) {
  EXPECT_EQ(LogoutToken(&ctx_), CORVEXIA_NO_SESSION);
  // A null PIN opens a public session without logging in; slot 0 has no PIN pad, so the module
  // would refuse a login with one.
  ASSERT_EQ(LoginToken(&ctx_, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(LoginToken(&ctx_, 0, nullptr, nullptr), CORVEXIA_SESSION_EXISTS);
  // The limit belongs to the context, not the slot: another slot is refused as well.
  EXPECT_EQ(LoginToken(&ctx_, 3, "1234", nullptr), CORVEXIA_SESSION_EXISTS);
  EXPECT_EQ(probe_.openSessions(), 1u);
  EXPECT_EQ(LogoutToken(&ctx_), 0u);
  EXPECT_EQ(probe_.openSessions(), 0u);
  EXPECT_EQ(LogoutToken(&ctx_), CORVEXIA_NO_SESSION);

  // Logged in, then out: C_Logout and C_CloseSession both succeed.
  ASSERT_EQ(LoginToken(&ctx_, 3, "1234", nullptr), 0u);
  EXPECT_EQ(LogoutToken(&ctx_), 0u);
  EXPECT_EQ(probe_.openSessions(), 0u);
}

TEST_F(ModuleAccess, ARefusedLogoutStillEndsTheSession) {
  struct Case {
    const char* name;
    const char* pin;  // null: a public session, with no login for C_Logout to end
    uint32_t code;
  };
  const Case cases[] = {
      {"logged in", "1234", 0xDA000032u},  // C_Logout's CKR_DEVICE_REMOVED is reported
      {"public session", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The module checks this variable before it looks at the login state, so it would refuse a
      // public session's logout too. The expected 0 shows that such a refusal is not passed on to
      // the caller.
      ScopedEnv refused("CORVEXIA_TEST_LOGOUT_RESULT", "0x32");
      ASSERT_EQ(LoginToken(&ctx_, 0, c.pin, nullptr), 0u);
      EXPECT_EQ(LogoutToken(&ctx_), c.code);
      EXPECT_EQ(ctx_.session, nullptr);
      // C_CloseSession has to run even though C_Logout failed, or the session would stay open in
      // the module with no record of it left in the context.
      EXPECT_EQ(probe_.openSessions(), 0u);
      EXPECT_EQ(LogoutToken(&ctx_), CORVEXIA_NO_SESSION);
      // The next login opens a session of its own instead of finding the old one.
      ASSERT_EQ(LoginToken(&ctx_, 0, "1234", nullptr), 0u);
      EXPECT_EQ(probe_.openSessions(), 1u);
    }
    // The variable is unset by now, so this logout goes through normally.
    EXPECT_EQ(LogoutToken(&ctx_), 0u);
    EXPECT_EQ(probe_.openSessions(), 0u);
  }
}

TEST_F(ModuleAccess, CloseLibraryReleasesASessionLeftOpen) {
  ASSERT_EQ(LoginToken(&ctx_, 0, "1234", nullptr), 0u);
  EXPECT_EQ(CloseLibrary(&ctx_), 0u);
  EXPECT_EQ(ctx_.module, nullptr);
  EXPECT_EQ(ctx_.session, nullptr);
  // Without a module the answer is NO_MODULE, not NO_SESSION: the module check comes first.
  EXPECT_EQ(LogoutToken(&ctx_), CORVEXIA_NO_MODULE);
  // Gives TearDown an initialised context to close again.
  ASSERT_EQ(InitLibrary(testModule().c_str(), &ctx_), 0u);
}

TEST_F(ModuleAccess, EnumerationBeyondTenObjects) {
  unsigned char id[8];
  uint32_t len = sizeof id, count = 0;
  EXPECT_EQ(GetCertNum(&ctx_, &count), CORVEXIA_NO_SESSION);
  EXPECT_EQ(GetCertID(&ctx_, 0, id, &len), CORVEXIA_NO_SESSION);
  ASSERT_EQ(LoginToken(&ctx_, 0, nullptr, nullptr), 0u);

  ASSERT_EQ(GetCertNum(&ctx_, &count), 0u);
  ASSERT_EQ(count, 12u);
  for (uint32_t i = 0; i < count; ++i) {
    // The previous call replaced the capacity with the ID's length, so it is set anew for each
    // index.
    len = sizeof id;
    ASSERT_EQ(GetCertID(&ctx_, i, id, &len), 0u);
    // Builds the two digits by hand: i = 11 gives '1' and '1', so "C11".
    const std::string expected = std::string("C") + char('0' + i / 10) + char('0' + i % 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), len), expected);
  }
  len = sizeof id;
  // Valid indexes run from 0 to 11, so 12 is the first one out of range.
  EXPECT_EQ(GetCertID(&ctx_, 12, id, &len), CORVEXIA_INDEX_RANGE);
  len = 2;  // the enumeration functions report a short buffer as the bare 0x150
  EXPECT_EQ(GetCertID(&ctx_, 0, id, &len), CORVEXIA_BUFFER_TOO_SMALL_ENUM);
  // Unlike the text getters and GetSlotID with a short list, this call reports the length needed,
  // 3 for "C00".
  EXPECT_EQ(len, 3u);
  len = 0;
  EXPECT_EQ(GetCertID(&ctx_, 0, nullptr, &len), CORVEXIA_BUFFER_TOO_SMALL_ENUM);
  EXPECT_EQ(len, 3u);

  // Slot 0 holds certificates only. An empty result counts as success with 0, which makes index 0
  // already out of range.
  EXPECT_EQ(GetKeyNum(&ctx_, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetKeyID(&ctx_, 0, id, &len), CORVEXIA_INDEX_RANGE);
  // The enumeration ran in the login's session and left no other one open.
  EXPECT_EQ(probe_.openSessions(), 1u);
}

TEST_F(ModuleAccess, ObjectsThatAreNotCertificates) {
  ASSERT_EQ(LoginToken(&ctx_, 0, nullptr, nullptr), 0u);
  struct Case {
    const char* id;
    uint32_t code;
  };
  // "C0" is a prefix of existing IDs; it finds nothing because the whole ID has to match.
  const Case cases[] = {
      {"C00", CORVEXIA_BAD_OBJECT},  // a value that is no DER certificate
      {"C01", CORVEXIA_BAD_OBJECT},  // a value over 4096 bytes
      {"C99", CORVEXIA_NO_OBJECT},
      {"C0", CORVEXIA_NO_OBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    int junk = 0;
    // A non-null pointer that is not a certificate: GetCert must overwrite it with null on
    // failure, or a caller might use or free it.
    X509* cert = reinterpret_cast<X509*>(&junk);
    EXPECT_EQ(GetCert(&ctx_, reinterpret_cast<const unsigned char*>(c.id), static_cast<uint32_t>(strlen(c.id)), &cert),
              c.code);
    EXPECT_EQ(cert, nullptr);
  }
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(GetKey(&ctx_, reinterpret_cast<const unsigned char*>("SIGN"), 4, &key), CORVEXIA_NO_OBJECT);

  // Without "SIGN", the key-usage search stops at the first certificate it cannot decode.
  X509* cert = nullptr;
  // The search meets "C00" first, whose value does not decode, and reports that instead of going
  // on to the other certificates or answering NO_OBJECT.
  EXPECT_EQ(GetSignatureCert(&ctx_, &cert), CORVEXIA_BAD_OBJECT);
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(GetEnciphermentKey(&ctx_, &key), CORVEXIA_BAD_OBJECT);
  EXPECT_EQ(key, nullptr);
}

}  // namespace
