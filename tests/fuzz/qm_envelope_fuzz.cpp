// Opening QM envelopes with a fixed key. The first input byte picks the layer: 0 gives
// the rest as the whole text; 1 gives it as the decoded outer body; 2 gives it as the
// inner block, sealed first into a well-formed envelope for the fixed key, so that the
// inner reader behind the decryption is reached as well.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "message/QmMessages.h"
#include "tests/fuzz/FuzzSupport.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"

namespace {

const std::string kContentKey = "fuzz content key 24 byte";

EVP_PKEY* gKey = nullptr;
std::string gKeyBlock;

std::string field(const std::string& value) {
  const std::string length = std::to_string(value.size());
  return (length.size() < 10 ? "0" : "") + std::to_string(length.size()) + length + value;
}

std::string textOf(const std::string& body) {
  std::string text =
      "MIME-Version: 1.4\r\nContent-Type: application/x-qmscef\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  harbseal::base64Encode(reinterpret_cast<const unsigned char*>(body.data()), body.size(), text);
  return text;
}

// A throwaway key (small: the target is after the readers, not the RSA arithmetic)
// and the content key under it, made once per process.
void makeKey() {
  gKey = EVP_RSA_gen(512);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(gKey, nullptr);
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(kContentKey.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx, nullptr, &length, in, kContentKey.size()) != 1) {
    std::abort();
  }
  gKeyBlock.assign(length, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(gKeyBlock.data()), &length, in, kContentKey.size()) != 1) {
    std::abort();
  }
  gKeyBlock.resize(length);
  EVP_PKEY_CTX_free(ctx);
}

std::string seal(const std::string& inner) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string content(inner.size() + 8, '\0');
  int written = 0, last = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kContentKey.data()),
                         reinterpret_cast<const unsigned char*>(harbseal::kEnvelopeIv)) != 1 ||
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(content.data()), &written,
                        reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(content.data()) + written, &last) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  content.resize(static_cast<size_t>(written + last));
  return textOf(field(content) + field(gKeyBlock) + field("iv") + field("") + field(""));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harbseal::fuzz::silenceConsole();
  makeKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbseal;
  if (size < 1) return 0;
  const int layer = data[0] % 3;
  const std::string input = fuzz::input(data + 1, size - 1);
  const std::string text = layer == 0 ? input : layer == 1 ? textOf(input) : seal(input);
  try {
    std::optional<MessageRecord> record = openEnvelope(text, gKey);
    if (record && layer == 2 && record->data.size() + record->signature.size() > input.size()) std::abort();
  } catch (const ErrorCode& error) {
    // The only code the reader raises: the key block or the content does not decrypt.
    // A failure without a code: a field without a length, the opening fails.
    if (error.hasCode() && error.code() != "EM0076") std::abort();
  }
  return 0;
}
