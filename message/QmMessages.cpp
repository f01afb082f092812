// QM signed messages and QM envelopes. The readers take any bytes a page sends: every
// length is checked against what remains before it is used, and a text that fails a
// check gives nothing, never a record with some fields missing.
#include "message/QmMessages.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pki/KeyOperations.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// The three header lines; readers skip them by their lengths only.
constexpr const char* kHeaderLines[] = {
    "MIME-Version: 1.4",
    "Content-Type: application/x-qmscef",
    "Content-Transfer-Encoding: base64",
};

constexpr size_t kSignedMessageFields = 4;
constexpr size_t kEnvelopeFields = 5;
constexpr size_t kInnerBlockFields = 2;
constexpr size_t kMaxDigitCount = 15;
constexpr size_t kDesBlock = 8;

// Bytes that must not outlive their use (the content key, the inner block): wiped
// when they go out of scope, on failure paths too.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t length) : bytes_(length, '\0') {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::string& str() { return bytes_; }
  const std::string& str() const { return bytes_; }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

int dumpLength(size_t length) { return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length); }

// True when the text would give a number to the C library's conversion: blanks, an
// optional sign, then at least one digit.
bool beginsAsNumber(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
  return i < length && isDigit(text[i]);
}

void appendField(std::string& body, const std::string& value) {
  const std::string length = std::to_string(value.size());
  char digitCount[8];
  std::snprintf(digitCount, sizeof digitCount, "%02u", static_cast<unsigned>(length.size()));
  body += digitCount;
  body += length;
  body += value;
}

// DER of a certificate for a field: empty for none. A certificate that does not fit
// the format's certificate size is refused rather than cut.
std::string certificateField(X509* cert, size_t limit) {
  if (!cert) return std::string();
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) {
    ERR_clear_error();
    throw ErrorCode::uncoded("certificate cannot be DER encoded");
  }
  if (static_cast<size_t>(length) >= limit) throw ErrorCode::uncoded("certificate too large for the message format");
  std::string der(static_cast<size_t>(length), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != length) throw ErrorCode::uncoded("certificate cannot be DER encoded");
  return der;
}

X509Ptr decodeCertificate(const std::string& der) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = bytesOf(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) ERR_clear_error();
  return cert;
}

void appendText(const std::string& body, std::string& out) {
  for (const char* line : kHeaderLines) {
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  base64Encode(bytesOf(body), body.size(), out);
}

// The decoded body after the three header lines, each passed by its length and the
// CR and LF characters after it. Nothing when the text ends inside the header.
std::optional<std::string> decodeBody(const std::string& text) {
  size_t p = 0;
  for (const char* line : kHeaderLines) {
    const size_t length = std::strlen(line);
    if (text.size() - p < length) return std::nullopt;
    p += length;
    while (p < text.size() && (text[p] == '\r' || text[p] == '\n')) ++p;
  }
  std::string body;
  base64Decode(text.data() + p, text.size() - p, body);
  return body;
}

std::string takeLibraryError() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "no library error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// DES-EDE3-CBC with PKCS#7 padding and the fixed envelope IV. Encryption failures
// throw an uncoded ErrorCode; a decryption whose final block does not check raises "EM0076".
void tripleDes(bool encrypting, const SecretBytes& key, const std::string& input, SecretBytes& output) {
  if (input.size() > static_cast<size_t>(INT_MAX) - kDesBlock) throw ErrorCode::uncoded("message too large");
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != kContentKeyLength ||
      EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(),
                        reinterpret_cast<const unsigned char*>(kEnvelopeIv), encrypting ? 1 : 0) != 1) {
    printLog("DES-EDE3-CBC: cannot start: %s", takeLibraryError().c_str());
    throw ErrorCode::uncoded("DES-EDE3-CBC cannot start");
  }
  output.str().assign(input.size() + kDesBlock, '\0');
  int written = 0;
  int last = 0;
  bool ok = EVP_CipherUpdate(ctx.get(), output.data(), &written, bytesOf(input), static_cast<int>(input.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), output.data() + written, &last) == 1;
  if (!ok) {
    const std::string reason = takeLibraryError();
    if (encrypting) {
      printLog("DES-EDE3-CBC: encryption failed: %s", reason.c_str());
      throw ErrorCode::uncoded("DES-EDE3-CBC encryption failed");
    }
    printLog("DES-EDE3-CBC: %s", reason.c_str());
    fail("EM0076", "解密失敗");
  }
  output.str().resize(static_cast<size_t>(written + last));
}

// RSA PKCS#1 v1.5 (block type 2) encryption with the recipient's public key.
std::string rsaEncrypt(EVP_PKEY* key, const unsigned char* input, size_t length) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, input, length) != 1) {
    printLog("RSA encryption cannot start: %s", takeLibraryError().c_str());
    throw ErrorCode::uncoded("RSA encryption failed");
  }
  std::string block(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &size, input, length) != 1) {
    printLog("RSA encryption failed: %s", takeLibraryError().c_str());
    throw ErrorCode::uncoded("RSA encryption failed");
  }
  block.resize(size);
  return block;
}

// The framed dump of the key block: like taggedDump without its plain-hex line.
void keyBlockDump(const std::string& block) {
  const std::string dashes(36, '-');
  printLogNoFlush("%s", std::string(37, '=').c_str());
  printLogNoFlush(">>>>>[len=%d] tag=[%s]\n", dumpLength(block.size()), "3DES KEY");
  printLogNoFlush("%s", dashes.c_str());
  hexDump(bytesOf(block), dumpLength(block.size()));
  printLogNoFlush("%s", dashes.c_str());
  std::fflush(stdout);
}

}  // namespace

std::optional<std::vector<std::string>> readLengthPrefixedFields(const std::string& bytes, size_t count,
                                                                 FieldRule rule) {
  std::vector<std::string> fields;
  fields.reserve(count);
  size_t pos = 0;
  for (size_t field = 0; field < count; ++field) {
    const size_t remaining = bytes.size() - pos;
    if (remaining < 2 || !isDigit(bytes[pos]) || !isDigit(bytes[pos + 1])) return std::nullopt;
    const size_t digits = static_cast<size_t>(bytes[pos] - '0') * 10 + static_cast<size_t>(bytes[pos + 1] - '0');
    if (digits > kMaxDigitCount || remaining - 2 < digits) return std::nullopt;
    const char* lengthText = bytes.data() + pos + 2;
    if (rule == FieldRule::Envelope && (digits == 0 || !beginsAsNumber(lengthText, digits))) {
      throw ErrorCode::uncoded("envelope field without a length");
    }
    // At most 15 digits: the value fits in 64 bits.
    uint64_t length = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!isDigit(lengthText[i])) return std::nullopt;
      length = length * 10 + static_cast<uint64_t>(lengthText[i] - '0');
    }
    const size_t valueStart = pos + 2 + digits;
    if (length > bytes.size() - valueStart) return std::nullopt;
    fields.emplace_back(bytes, valueStart, static_cast<size_t>(length));
    pos = valueStart + static_cast<size_t>(length);
  }
  return fields;
}

void writeSignedMessage(X509* signingCert, X509* secondCert, const std::string& data,
                        const std::string& signature, std::string& out) {
  std::string body;
  appendField(body, data);
  appendField(body, signature);
  appendField(body, certificateField(signingCert, kSignedMessageCertLimit));
  appendField(body, certificateField(secondCert, kSignedMessageCertLimit));
  appendText(body, out);
}

std::optional<MessageRecord> readSignedMessage(const std::string& text) {
  std::optional<std::string> body = decodeBody(text);
  if (!body) return std::nullopt;
  std::optional<std::vector<std::string>> fields =
      readLengthPrefixedFields(*body, kSignedMessageFields, FieldRule::SignedMessage);
  if (!fields) return std::nullopt;

  MessageRecord record;
  record.data = std::move((*fields)[0]);
  record.signature = std::move((*fields)[1]);
  record.signerCertificate = decodeCertificate((*fields)[2]);
  record.secondCertificate = decodeCertificate((*fields)[3]);
  if (record.secondCertificate) {
    OpenSslMemPtr<char> subject(X509_NAME_oneline(X509_get_subject_name(record.secondCertificate.get()), nullptr, 0));
    if (subject) printLog("%s", subject.get());
  }
  taggedDump("data", bytesOf(record.data), dumpLength(record.data.size()));
  taggedDump("sign", bytesOf(record.signature), dumpLength(record.signature.size()));
  return record;
}

void writeEnvelope(X509* sender, X509* recipient, const std::string& data, const std::string& signature,
                   std::string& out) {
  EVP_PKEY* recipientKey = recipient ? X509_get0_pubkey(recipient) : nullptr;
  if (!recipientKey || EVP_PKEY_get_base_id(recipientKey) != EVP_PKEY_RSA) {
    ERR_clear_error();
    throw ErrorCode::uncoded("the recipient certificate has no RSA key");
  }
  // Checked before anything is encrypted, so that no key is drawn for nothing.
  const std::string senderField = certificateField(sender, kEnvelopeCertLimit);
  const std::string recipientField = certificateField(recipient, kEnvelopeCertLimit);

  SecretBytes inner;
  appendField(inner.str(), data);
  appendField(inner.str(), signature);

  SecretBytes contentKey(kContentKeyLength);
  if (RAND_bytes(contentKey.data(), static_cast<int>(contentKey.size())) != 1) {
    ERR_clear_error();
    throw ErrorCode::uncoded("no random content key");
  }
  SecretBytes content;
  tripleDes(true, contentKey, inner.str(), content);
  const std::string keyBlock = rsaEncrypt(recipientKey, contentKey.data(), contentKey.size());
  keyBlockDump(keyBlock);
  const std::string ivBlock =
      rsaEncrypt(recipientKey, reinterpret_cast<const unsigned char*>(kEnvelopeIv), std::strlen(kEnvelopeIv));

  std::string body;
  appendField(body, content.str());
  appendField(body, keyBlock);
  appendField(body, ivBlock);
  appendField(body, senderField);
  appendField(body, recipientField);
  appendText(body, out);
}

std::optional<MessageRecord> openEnvelope(const std::string& text, EVP_PKEY* key) {
  std::optional<std::string> body = decodeBody(text);
  if (!body) return std::nullopt;
  std::optional<std::vector<std::string>> fields = readLengthPrefixedFields(*body, kEnvelopeFields, FieldRule::Envelope);
  if (!fields) return std::nullopt;
  MessageRecord record;
  record.signerCertificate = decodeCertificate((*fields)[3]);
  record.secondCertificate = decodeCertificate((*fields)[4]);

  SecretBytes contentKey;
  decryptKeyBlock(key, (*fields)[1], contentKey.str());
  if (contentKey.size() != kContentKeyLength) {
    // Any other size would be no three-key triple-DES key: the envelope is not ours.
    printLog("解密失敗 content key of %d bytes", dumpLength(contentKey.size()));
    fail("EM0076", "解密失敗");
  }
  // Field 3 carries the fixed IV under the recipient's key; the IV is known, so the
  // field is not decrypted.
  SecretBytes inner;
  tripleDes(false, contentKey, (*fields)[0], inner);

  std::optional<std::vector<std::string>> innerFields =
      readLengthPrefixedFields(inner.str(), kInnerBlockFields, FieldRule::Envelope);
  if (!innerFields) return std::nullopt;
  record.data = std::move((*innerFields)[0]);
  record.signature = std::move((*innerFields)[1]);
  return record;
}

}  // namespace harbseal
