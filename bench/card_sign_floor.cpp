// The floor of the card sign benchmark (bench/run_card_sign_bench.sh), in one process
// and once per request:
//   (default)  the PKCS#11 calls one card signing needs at the least, made directly on
//              the module: C_Initialize, open a session, log in, find the "SIGN" key,
//              C_SignInit + C_Sign (SHA-256 with RSA), log out, close, C_Finalize;
//   reload     the same, with the module loaded and unloaded per request, as the
//              agent does;
//   agent      the agent's own steps of "/ws/sign" for the card without the server:
//              the request's card token (the module loaded by the first request and
//              kept), token selection with the reader list, the card-key object
//              reading the card's certificates, the PIN login, the signature, the
//              token's end - the same module calls the server makes.
//   harbseal_card_sign_floor MODULE PIN REQUESTS [reload|agent]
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
#include "protocol/Request.h"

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

// One signing as a card request makes it; false on any failure.
bool signOnce(CK_FUNCTION_LIST* f, const std::string& pin, std::vector<unsigned char>& signature) {
  CK_C_INITIALIZE_ARGS args{};
  CK_RV rv = f->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
  bool ok = false;
  CK_SLOT_ID slots[10];
  CK_ULONG count = 10;
  CK_SESSION_HANDLE session = 0;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0 &&
      f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
    if (f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                   pin.size()) == CKR_OK) {
      CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
      char id[] = "SIGN";
      CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id, 4}};
      CK_OBJECT_HANDLE key = 0;
      CK_ULONG found = 0;
      if (f->C_FindObjectsInit(session, match, 2) == CKR_OK) {
        f->C_FindObjects(session, &key, 1, &found);
        f->C_FindObjectsFinal(session);
      }
      CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
      unsigned char data[] = "benchmark";
      CK_ULONG length = signature.size();
      ok = found == 1 && f->C_SignInit(session, &mechanism, key) == CKR_OK &&
           f->C_Sign(session, data, sizeof data - 1, signature.data(), &length) == CKR_OK && length > 0;
      f->C_Logout(session);
    }
    f->C_CloseSession(session);
  }
  f->C_Finalize(nullptr);
  return ok;
}

// The agent's steps of one card signing; false on any failure.
bool agentSignOnce(const std::string& pin) {
  harbseal::Request request;
  request.type = "2";
  request.slotNumber = 0;
  request.pin = pin;
  request.data = "benchmark";
  try {
    std::unique_ptr<harbseal::KeySource> keys = harbseal::keySourceFor(request);
    if (!keys->select(request)) return false;
    keys->open(harbseal::KeyUse::Signing);
    return !keys->signData(request.data, request.pin).empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODULE PIN REQUESTS [reload]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const std::string pin = argv[2];
  const int requests = std::atoi(argv[3]);
  const bool reload = argc > 4 && std::strcmp(argv[4], "reload") == 0;
  const bool agent = argc > 4 && std::strcmp(argv[4], "agent") == 0;
  std::vector<unsigned char> signature(1024);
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
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < requests; ++i) ok = agentSignOnce(pin);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(folder);
    if (!ok) return std::fprintf(stderr, "signing failed\n"), 1;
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
