#include "platform/ProcessSecrets.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>

namespace harbseal {
namespace {

// Room for the private parts of the keys in use at once (an RSA-2048 key takes
// about 1.3 KB) with a wide margin: a full secure heap makes key decoding fail.
constexpr size_t kSecureHeapBytes = 4 * 1024 * 1024;
constexpr size_t kSecureHeapMinimum = 32;

}  // namespace

void protectProcessSecrets() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!CRYPTO_secure_malloc_initialized()) CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimum);
}

void wipe(std::string& text) {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace harbseal
