// The cryptographic floor of "/ws/sign" with a soft token: the work the service does
// per request, in one process and without the server - open the user's Auth file and
// the partner store, check the usage and the chain, sign. Measured three ways:
//   cold_ms  every file decoded again (the key cache off);
//   warm_ms  the files' decoded contents taken from the key cache, as the server
//            does while the cache holds them (usage and chain still checked);
//   sign_ms  the signature alone, with the key already in hand.
//
//   harbseal_sign_floor AUTH.pfx TP.pfx PIN [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keys/pkcs12/PKCS12Cache.h"
#include "keys/pkcs12/PKCS12File.h"
#include "pki/CertificateInfo.h"
#include "pki/CertificateChecks.h"
#include "pki/KeyOperations.h"
#include "util/ErrorCode.h"

namespace {

using Clock = std::chrono::steady_clock;

double msPerIteration(Clock::time_point start, int iterations) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / iterations;
}

size_t signOnce(const std::string& authPath, const std::string& storePath, const std::string& pin) {
  auto auth = harbseal::PKCS12File::openPkcs12(authPath, pin);
  auto store = harbseal::PKCS12File::openPkcs12(storePath, "");
  harbseal::CertificateInfo info(auth->certificate.get(), harbseal::kCardTypeUserFile);
  harbseal::checkUsage(info, false);
  harbseal::verifyChain(info.certificate.get(), store->caList.get());
  std::string signature;
  return harbseal::signWithKey(info.certificate.get(), auth->keyForPin(pin), "benchmark", signature);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s AUTH.pfx TP.pfx PIN [iterations]\n", argv[0]);
    return 2;
  }
  const std::string authPath = argv[1], storePath = argv[2], pin = argv[3];
  const int iterations = argc > 4 ? std::atoi(argv[4]) : 200;
  if (iterations <= 0) return 2;
  // The library's trace lines would dominate the timing; they go to /dev/null.
  if (!std::freopen("/dev/null", "w", stdout)) return 2;
  harbseal::PKCS12Cache& cache = harbseal::PKCS12Cache::instance();
  try {
    cache.setLifetime(std::chrono::milliseconds(0));
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) signOnce(authPath, storePath, pin);
    const double cold = msPerIteration(start, iterations);

    cache.setLifetime(std::chrono::minutes(10));
    signOnce(authPath, storePath, pin);  // fills the cache
    start = Clock::now();
    for (int i = 0; i < iterations; ++i) signOnce(authPath, storePath, pin);
    const double warm = msPerIteration(start, iterations);

    auto auth = harbseal::PKCS12File::openPkcs12(authPath, pin);
    harbseal::CertificateInfo info(auth->certificate.get(), harbseal::kCardTypeUserFile);
    std::string signature;
    start = Clock::now();
    for (int i = 0; i < iterations; ++i) harbseal::signWithKey(info.certificate.get(), auth->keyForPin(pin), "benchmark", signature);
    const double sign = msPerIteration(start, iterations);
    std::fprintf(stderr, "iterations=%d cold_ms=%.3f warm_ms=%.3f sign_ms=%.3f\n", iterations, cold, warm, sign);
  } catch (const harbseal::ErrorCode& error) {
    std::fprintf(stderr, "failed: %s\n", error.code().c_str());
    return 1;
  }
  return 0;
}
