/*
 * Sets up OpenSSL behind a once flag, first its tables, then its providers in the default library
 * context.
 */
#include "util/CryptoInit.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace harbseal {

void initCryptoLibrary() {
  static std::once_flag once;
  // Callers that arrive during the first run wait here, so none returns before the set-up has
  // ended.
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    // Loading "legacy" explicitly turns off the implicit "default": load both.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

}  // namespace harbseal
