// A PKCS#11 module that times another: it loads the module named by the environment
// variable HARBSEAL_TIMED_MODULE, passes every call on to it and counts the calls and
// the time spent in them per function (every function of the version 2 list).
// harbseal_timing_report writes one line per function called to standard error:
//   pkcs11 C_Sign calls=200 ms=118.204 ms_per_call=0.591
// harbseal_timing_reset forgets what was counted so far (the bench calls it after the
// first request, which loads the module). Used by bench/card_sign_floor.cpp ("steps")
// to show where the agent's card time goes; never part of the agent.
//
// For a module loaded by a running agent, HARBSEAL_TIMING_FILE names a file that holds
// the counts at every moment: one line per function, each of the same length and
// rewritten in place after each call, so that a benchmark can read the counts before
// and after a number of requests (bench/run.sh):
//   C_Sign                   calls=000000000200 ns=0000000000118204000
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The functions timed, in the order of the report: every function of the list.
#define TIMED_FUNCTIONS(X)                                                                                     \
  X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo)             \
  X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN) X(C_OpenSession)       \
  X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)                         \
  X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)         \
  X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)     \
  X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal)                   \
  X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest)             \
  X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal)   \
  X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal)       \
  X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate)                \
  X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey)         \
  X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus)                   \
  X(C_CancelFunction) X(C_WaitForSlotEvent)

enum Function {
#define ENUM_ENTRY(name) k_##name,
  TIMED_FUNCTIONS(ENUM_ENTRY)
#undef ENUM_ENTRY
  kFunctionCount
};

const char* const kNames[] = {
#define NAME_ENTRY(name) #name,
    TIMED_FUNCTIONS(NAME_ENTRY)
#undef NAME_ENTRY
};

std::atomic<long> gCalls[kFunctionCount];
std::atomic<long> gNanoseconds[kFunctionCount];
CK_FUNCTION_LIST* gReal = nullptr;
CK_FUNCTION_LIST gTimed;
void* gHandle = nullptr;

// The live table of HARBSEAL_TIMING_FILE: one line of kLineLength bytes per function.
int gFile = -1;
std::mutex gFileMutex;
constexpr int kNameWidth = 24;
constexpr size_t kLineLength = kNameWidth + sizeof " calls=000000000000 ns=0000000000000000000\n" - 1;

// Writes a function's line of the live table (when there is one) with its counts now.
void writeLine(int id) {
  std::lock_guard<std::mutex> lock(gFileMutex);
  if (gFile < 0) return;
  char line[kLineLength + 1];
  std::snprintf(line, sizeof line, "%-*s calls=%012ld ns=%019ld\n", kNameWidth, kNames[id], gCalls[id].load(),
                gNanoseconds[id].load());
  if (pwrite(gFile, line, kLineLength, static_cast<off_t>(id * kLineLength)) != static_cast<ssize_t>(kLineLength)) {
    close(gFile);  // a table that cannot be kept up is none
    gFile = -1;
  }
}

template <int Id, typename Member>
struct Timed;

template <int Id, typename... Args>
struct Timed<Id, CK_RV (*)(Args...)> {
  static CK_RV (*real)(Args...);
  static CK_RV call(Args... args) {
    const auto start = std::chrono::steady_clock::now();
    const CK_RV rv = real(args...);
    const auto spent = std::chrono::steady_clock::now() - start;
    gCalls[Id].fetch_add(1, std::memory_order_relaxed);
    gNanoseconds[Id].fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
                               std::memory_order_relaxed);
    writeLine(Id);
    return rv;
  }
};

template <int Id, typename... Args>
CK_RV (*Timed<Id, CK_RV (*)(Args...)>::real)(Args...) = nullptr;

bool setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("HARBSEAL_TIMED_MODULE");
    if (!path) return;
    gHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!gHandle) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(gHandle, "C_GetFunctionList"));
    if (!get || get(&gReal) != CKR_OK || !gReal) {
      gReal = nullptr;
      return;
    }
    gTimed = *gReal;
#define WRAP_ENTRY(name)                                                   \
  Timed<k_##name, decltype(gTimed.name)>::real = gReal->name;              \
  gTimed.name = &Timed<k_##name, decltype(gTimed.name)>::call;
    TIMED_FUNCTIONS(WRAP_ENTRY)
#undef WRAP_ENTRY
    if (const char* table = std::getenv("HARBSEAL_TIMING_FILE")) {
      gFile = open(table, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      for (int i = 0; i < kFunctionCount; ++i) writeLine(i);
    }
  });
  return gReal != nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void harbseal_timing_reset() {
  for (int i = 0; i < kFunctionCount; ++i) {
    gCalls[i] = 0;
    gNanoseconds[i] = 0;
    writeLine(i);
  }
}

__attribute__((visibility("default"))) void harbseal_timing_report() {
  for (int i = 0; i < kFunctionCount; ++i) {
    const long calls = gCalls[i];
    if (calls == 0) continue;
    const double ms = static_cast<double>(gNanoseconds[i]) / 1e6;
    std::fprintf(stderr, "pkcs11 %s calls=%ld ms=%.3f ms_per_call=%.4f\n", kNames[i], calls, ms, ms / calls);
  }
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  if (!setUp()) return CKR_GENERAL_ERROR;
  *list = &gTimed;
  return CKR_OK;
}

}  // extern "C"
