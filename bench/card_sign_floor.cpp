// The floor of the card sign benchmark (bench/run_card_sign_bench.sh), in one process
// and once per request:
//   (default)  the PKCS#11 calls one card signing needs at the least, made directly on
//              the module: C_Initialize, open a session, log in, find the "SIGN" key,
//              C_SignInit + C_Sign (SHA-256 with RSA), log out, close, C_Finalize;
//   reload     the same, with the module loaded and unloaded per request;
//   open       C_SignInit + C_Sign only, on a module initialised once with one
//              session logged in for the whole run: what a card signing costs at the
//              least once the module is kept open (the card floor of bench/run.sh);
//   request    the least a request may do on a module initialised once when nothing
//              stays logged in between requests: read the slot list, open a session,
//              log in, find the key, C_SignInit + C_Sign, log out, close the session;
//   agent      the agent's own steps of "/ws/sign" for the card without the server:
//              the request's card token (the module loaded by the first request and
//              kept), token selection with the reader list, the card-key object
//              reading the card's certificates, the PIN login, the signature, the
//              token's end - the same module calls the server makes;
//   steps      as agent, and the time of each of the agent's steps on stderr. With
//              MODULE the timing module (libharbseal_pkcs11_timing.so, the real one in
//              HARBSEAL_TIMED_MODULE) the PKCS#11 calls are counted and timed as well.
//   harbseal_card_sign_floor MODULE PIN REQUESTS [reload|open|request|agent|steps]
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <vector>

#include "keys/KeySource.h"

namespace {

struct Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  explicit Module(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get || get(&f) != CKR_OK) f = nullptr;
  }
  ~Module() {
    if (handle) dlclose(handle);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
};

// A signing key found by its "SIGN" id in a logged-in session; 0 when there is none.
CK_OBJECT_HANDLE signingKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  char id[] = "SIGN";
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id, 4}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (f->C_FindObjectsInit(session, match, 2) != CKR_OK) return 0;
  f->C_FindObjects(session, &key, 1, &found);
  f->C_FindObjectsFinal(session);
  return found == 1 ? key : 0;
}

// Runs `body` with a session of the first slot that has a token, logged in with the
// PIN for as long as it runs; false when that cannot be had or `body` fails.
template <typename Body>
bool withLogin(CK_FUNCTION_LIST* f, const std::string& pin, Body&& body) {
  CK_SLOT_ID slots[10];
  CK_ULONG count = 10;
  CK_SESSION_HANDLE session = 0;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
      f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    return false;
  }
  bool ok = false;
  if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size()) ==
      CKR_OK) {
    ok = body(session);
    f->C_Logout(session);
  }
  f->C_CloseSession(session);
  return ok;
}

// One SHA-256 with RSA signing with C_SignInit + C_Sign; false on any failure.
bool signWith(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
              std::vector<unsigned char>& signature) {
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char data[] = "benchmark";
  CK_ULONG length = signature.size();
  return key != 0 && f->C_SignInit(session, &mechanism, key) == CKR_OK &&
         f->C_Sign(session, data, sizeof data - 1, signature.data(), &length) == CKR_OK && length > 0;
}

// One signing as a card request makes it; false on any failure.
bool signOnce(CK_FUNCTION_LIST* f, const std::string& pin, std::vector<unsigned char>& signature) {
  CK_C_INITIALIZE_ARGS args{};
  CK_RV rv = f->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
  const bool ok = withLogin(f, pin, [&](CK_SESSION_HANDLE session) {
    return signWith(f, session, signingKey(f, session), signature);
  });
  f->C_Finalize(nullptr);
  return ok;
}

// REQUESTS signings with C_SignInit + C_Sign on a module set up once: initialised,
// one session, logged in, the key found. Milliseconds per signing; < 0 on failure.
double signOnOpenModule(CK_FUNCTION_LIST* f, const std::string& pin, int requests) {
  CK_C_INITIALIZE_ARGS args{};
  if (requests <= 0 || f->C_Initialize(&args) != CKR_OK) return -1;
  double ms = -1;
  withLogin(f, pin, [&](CK_SESSION_HANDLE session) {
    const CK_OBJECT_HANDLE key = signingKey(f, session);
    std::vector<unsigned char> signature(1024);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i)
      if (!signWith(f, session, key, signature)) return false;
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / requests;
    return true;
  });
  f->C_Finalize(nullptr);
  return ms;
}

// REQUESTS signings as a request makes them at the least on a module initialised
// once: slot list, session, login, key, C_SignInit + C_Sign, logout, close.
// Milliseconds per signing; < 0 on failure.
double signPerRequest(CK_FUNCTION_LIST* f, const std::string& pin, int requests) {
  CK_C_INITIALIZE_ARGS args{};
  if (requests <= 0 || f->C_Initialize(&args) != CKR_OK) return -1;
  std::vector<unsigned char> signature(1024);
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < requests; ++i)
    ok = withLogin(f, pin, [&](CK_SESSION_HANDLE session) {
      return signWith(f, session, signingKey(f, session), signature);
    });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  f->C_Finalize(nullptr);
  return ok ? ms / requests : -1;
}

// The agent's steps of a card signing, and the time spent in each over the run.
enum AgentStep { kMake, kSelect, kOpen, kSign, kEnd, kStepCount };
const char* const kStepNames[] = {"make the token", "select (reader list)", "open (card-key object)",
                                  "sign (login, key, C_Sign, logout)", "end of the token"};
double gStepMs[kStepCount] = {};

// The agent's steps of one card signing; false on any failure.
bool agentSignOnce(const std::string& pin) {
  harbseal::TokenRequest request;
  request.type = "2";
  request.slotNumber = 0;
  request.pins = std::make_unique<harbseal::GivenPin>(pin);
  const std::string data = "benchmark";
  auto mark = std::chrono::steady_clock::now();
  auto step = [&](AgentStep done) {
    const auto now = std::chrono::steady_clock::now();
    gStepMs[done] += std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
  };
  try {
    bool ok = false;
    {
      std::unique_ptr<harbseal::KeySource> keys = harbseal::keySourceFor(std::move(request)).keys;
      step(kMake);
      if (keys->select()) return false;
      step(kSelect);
      keys->open(harbseal::KeyUse::DataSigning);
      step(kOpen);
      ok = !keys->signData(data).empty();
      step(kSign);
    }
    step(kEnd);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

// The timing module's functions when MODULE is it; null otherwise.
void (*timingFunction(const char* path, const char* name))() {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto function = reinterpret_cast<void (*)()>(dlsym(handle, name));
  dlclose(handle);
  return function;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODULE PIN REQUESTS [reload|open|agent]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const std::string pin = argv[2];
  const int requests = std::atoi(argv[3]);
  const bool reload = argc > 4 && std::strcmp(argv[4], "reload") == 0;
  const bool steps = argc > 4 && std::strcmp(argv[4], "steps") == 0;
  const bool agent = steps || (argc > 4 && std::strcmp(argv[4], "agent") == 0);
  const bool open = argc > 4 && std::strcmp(argv[4], "open") == 0;
  const bool perRequest = argc > 4 && std::strcmp(argv[4], "request") == 0;
  std::vector<unsigned char> signature(1024);
  if (open || perRequest) {
    Module module(path);
    const double ms = !module.f ? -1 : open ? signOnOpenModule(module.f, pin, requests)
                                            : signPerRequest(module.f, pin, requests);
    if (ms < 0) return std::fprintf(stderr, "signing failed\n"), 1;
    std::printf("requests=%d ms_per_request=%.3f\n", requests, ms);
    return 0;
  }
  if (agent) {
    // The agent finds the module by its bare name in the current folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("harbseal-card-floor-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(std::filesystem::absolute(path), folder / "HiCOSPKCS11.so");
    std::filesystem::current_path(folder);
    // The agent's trace lines would dominate the timing; they go to /dev/null.
    if (!std::freopen("/dev/null", "w", stdout)) return 2;
    bool ok = agentSignOnce(pin);  // the first request sets up what every process does once
    const std::string linked = (folder / "HiCOSPKCS11.so").string();
    if (auto reset = timingFunction(linked.c_str(), "harbseal_timing_reset")) reset();
    for (double& ms : gStepMs) ms = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < requests; ++i) ok = agentSignOnce(pin);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return std::fprintf(stderr, "signing failed\n"), 1;
    if (steps) {
      for (int i = 0; i < kStepCount; ++i)
        std::fprintf(stderr, "step %s ms_per_request=%.3f\n", kStepNames[i], gStepMs[i] / requests);
      if (auto report = timingFunction(linked.c_str(), "harbseal_timing_report")) report();
    }
    std::filesystem::remove_all(folder);
    std::fprintf(stderr, "requests=%d ms_per_request=%.3f\n", requests, ms / requests);
    return 0;
  }

  auto start = std::chrono::steady_clock::now();
  Module kept(path);
  for (int i = 0; i < requests; ++i) {
    if (reload) {
      Module module(path);
      if (!module.f || !signOnce(module.f, pin, signature)) return std::fprintf(stderr, "signing failed\n"), 1;
    } else if (!kept.f || !signOnce(kept.f, pin, signature)) {
      return std::fprintf(stderr, "signing failed\n"), 1;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests=%d ms_per_request=%.3f\n", requests, ms / requests);
  return 0;
}
