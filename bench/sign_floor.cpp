// The cryptographic floor of "/ws/sign" with a soft token: the same work the service
// does per request, in one process and without the server - open the user's Auth
// file and the partner store, check the usage and the chain, sign.
//
//   harbseal_sign_floor AUTH.pfx TP.pfx PIN [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pki/CertificateInfo.h"
#include "keys/pkcs12/PKCS12File.h"
#include "util/ErrorCode.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s AUTH.pfx TP.pfx PIN [iterations]\n", argv[0]);
    return 2;
  }
  const std::string authPath = argv[1], storePath = argv[2], pin = argv[3];
  const int iterations = argc > 4 ? std::atoi(argv[4]) : 200;
  // The library's trace lines would dominate the timing; they go to /dev/null.
  if (!std::freopen("/dev/null", "w", stdout)) return 2;
  size_t signatureBytes = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    for (int i = 0; i < iterations; ++i) {
      auto auth = harbseal::PKCS12File::openPkcs12(authPath, pin);
      auto store = harbseal::PKCS12File::openPkcs12(storePath, "");
      harbseal::CertificateInfo info(auth->certificate.get(), harbseal::kCardTypeUserFile);
      info.checkUsage(false);
      info.verifyChain(store->caList.get());
      std::string signature;
      signatureBytes += info.signRaw("benchmark", auth->keyForPin(pin), signature);
    }
  } catch (const harbseal::ErrorCode& error) {
    std::fprintf(stderr, "failed: %s\n", error.code().c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "iterations=%d ms_per_request=%.3f signature_bytes=%zu\n", iterations,
               1000.0 * seconds / iterations, signatureBytes / (iterations ? iterations : 1));
  return 0;
}
