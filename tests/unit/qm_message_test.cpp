// QM signed messages and QM envelopes: byte-exact texts built by hand in this file from
// the format (three header lines, base64 body of fields "dd" + length + value), round
// trips, the field reader's refusals, and envelopes taken apart and built with OpenSSL's
// own EVP calls rather than with the code under test.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "message/QmMessages.h"
#include "tests/unit/ErrorCodes.h"
#include "tests/unit/TestPki.h"
#include "util/ErrorCode.h"

using namespace harbseal;
using testpki::CertSpec;

namespace {

// The blank line belongs to the constant, so the base64 text of a written message starts exactly
// at kHeader.size(); the tests cut there.
const std::string kHeader =
    "MIME-Version: 1.4\r\n"
    "Content-Type: application/x-qmscef\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n";

// Standard base64 by OpenSSL's block encoder, folded into CR LF lines of 76.
std::string base64Lines(const std::string& bytes) {
  // Every three bytes, or part of three, take four characters, and the extra one holds the NUL
  // that EVP_EncodeBlock appends. 18 bytes need 4 * 6 + 1 = 25, and the resize below leaves 24.
  std::string flat(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  flat.resize(static_cast<size_t>(length));
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  // An empty body still gets one line end, so the cut of length 0 in EveryCutOfAMessageIsRefused
  // is a header followed by an empty line.
  return out.empty() ? "\r\n" : out;
}

std::string base64Decoded(std::string text) {
  std::string flat;
  for (char c : text)
    if (c != '\r' && c != '\n') flat.push_back(c);
  // EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
  // so the "=" signs are counted and taken off below. A 13-byte body is 20 characters with two
  // "=": 15 - 2 = 13.
  std::string out(flat.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(flat.data()),
                                     static_cast<int>(flat.size()));
  EXPECT_GE(length, 0);
  size_t padding = 0;
  for (size_t i = flat.size(); i > 0 && flat[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

std::string messageText(const std::string& body) { return kHeader + base64Lines(body); }

// One field written by hand: two-digit digit count, decimal length, value.
std::string field(const std::string& value) {
  // "abc" becomes "013abc", a 14-byte value starts with "0214", a 256-byte one with "03256", and
  // an empty one is "010".
  const std::string length = std::to_string(value.size());
  return (length.size() < 10 ? "0" : "") + std::to_string(length.size()) + length + value;
}

// Splits a well-formed body into its fields (test-side reader, no error handling).
std::vector<std::string> splitFields(const std::string& body, size_t count) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t digits = std::stoul(body.substr(pos, 2));
    // A digit count of 00 means no length at all; the guard is needed because std::stoul throws on
    // an empty string.
    const size_t length = digits ? std::stoul(body.substr(pos + 2, digits)) : 0;
    fields.push_back(body.substr(pos + 2 + digits, length));
    pos += 2 + digits + length;
  }
  // The fields must use up the whole body, so a wrong count or stray bytes after the last field
  // show up here.
  EXPECT_EQ(pos, body.size());
  return fields;
}

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it has to be released
  // with OPENSSL_free. A failure gives a negative length, which ends as an empty string.
  const int length = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

std::string rsa(EVP_PKEY* key, bool encrypting, const std::string& input) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  testpki::check(ctx && (encrypting ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
                 "RSA context");
  // Called twice: with a null buffer it only sets `length` to the largest possible output, then
  // the second call writes the data and sets the true length. Decrypting a content key under a
  // 2048-bit key asks for 256 bytes first and ends with 24, hence the last resize.
  auto run = [&](unsigned char* out) {
    return encrypting ? EVP_PKEY_encrypt(ctx.get(), out, &length, in, input.size())
                      : EVP_PKEY_decrypt(ctx.get(), out, &length, in, input.size());
  };
  testpki::check(run(nullptr) == 1, "RSA size");
  std::string out(length, '\0');
  testpki::check(run(reinterpret_cast<unsigned char*>(out.data())) == 1, "RSA operation");
  out.resize(length);
  return out;
}

// DES-EDE3-CBC; `padding` off encrypts whole blocks as they are.
std::string des3(bool encrypting, const std::string& key, const std::string& iv, const std::string& input,
                 bool padding = true) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // OpenSSL gets bare pointers here and reads 24 bytes of key and 8 of IV, so callers must pass
  // strings at least that long.
  testpki::check(EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data()), encrypting) == 1,
                 "3DES init");
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  // Padding adds at most one block of 8 bytes, so this is room enough for both directions.
  std::string out(input.size() + 8, '\0');
  int written = 0, last = 0;
  // Update may hold back the last block; Final writes it after the bytes already there. When
  // decrypting with padding on, Final is also the step that fails on wrong padding.
  testpki::check(EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                                  reinterpret_cast<const unsigned char*>(input.data()),
                                  static_cast<int>(input.size())) == 1 &&
                     EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1,
                 "3DES");
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// The keys are made by the member initialisers, so they exist before the constructor body builds
// the certificates from them. The same profile is reused: whatever is not set again for the
// recipient carries over from the sender.
struct Pki {
  EvpPkeyPtr senderKey = testpki::makeRsaKey();
  EvpPkeyPtr recipientKey = testpki::makeRsaKey();
  EvpPkeyPtr otherKey = testpki::makeRsaKey(1024);
  X509Ptr sender;
  X509Ptr recipient;

  Pki() {
    CertSpec profile;
    profile.subject = {{"C", "TW"}, {"CN", "Sender"}};
    sender = testpki::makeCert(profile, senderKey.get());
    profile.subject = {{"C", "TW"}, {"CN", "Recipient"}};
    profile.serialHex = "02";
    profile.keyUsage = "keyEncipherment, dataEncipherment";
    recipient = testpki::makeCert(profile, recipientKey.get());
  }
};

const Pki& pki() {
  // Built once, on first use, and shared by the tests, since making RSA keys is slow. Treat the
  // keys and certificates as read-only, or one test could upset another.
  static Pki shared;
  return shared;
}

// Eight bytes, one 3DES block. The writer must use the same value:
// WrittenEnvelopeOpensWithOpenSslAlone decrypts field 3 and compares it with this.
const std::string kIv = "vexoda !";

// An envelope built here from the format, with a content key of the test's choosing.
struct HandEnvelope {
  // 24 characters, the full key length of three-key 3DES. A test changes the members first and
  // calls text() afterwards, which fills in a default for whatever was left empty.
  std::string contentKey = std::string("0123456789abcdefghijklmn");
  // Gives "019hand data" and "0214hand signature", 30 bytes, which padding brings to 32 bytes of
  // content.
  std::string inner = field("hand data") + field("hand signature");
  std::string content;  // empty: the inner block encrypted with padding
  std::string keyPlain;  // empty: the content key
  std::string ivField;   // empty: the IV under the recipient key
  std::string body;      // set by text()

  std::string text() {
    EVP_PKEY* key = pki().recipientKey.get();
    const std::string encrypted = content.empty() ? des3(true, contentKey, kIv, inner) : content;
    // The order is fixed: encrypted content, content key under the recipient's RSA key, IV under
    // the same key, sender certificate, recipient certificate. The last two are not encrypted.
    body = field(encrypted) + field(rsa(key, true, keyPlain.empty() ? contentKey : keyPlain)) +
           field(ivField.empty() ? rsa(key, true, kIv) : ivField) + field(derOf(pki().sender.get())) +
           field(derOf(pki().recipient.get()));
    return messageText(body);
  }
};

// ---------------------------------------------------------------------------------
// The signed message format.

TEST(QmSignedMessage, FixedVectors) {
  std::string text;
  // Null certificates are written as empty fields, so the body is 013abc, 013xyz, 010, 010: 18
  // bytes and 24 base64 characters.
  writeSignedMessage(nullptr, nullptr, "abc", "xyz", text);
  EXPECT_EQ(text, kHeader + "MDEzYWJjMDEzeHl6MDEwMDEw\r\n");

  // A 256-byte signature takes the digit count 03; the body needs several lines.
  std::string signature(256, '\0');
  // Counts down from 255 to 0, so each byte value occurs once and none may be changed on the way.
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<char>(255 - i);
  const std::string body = std::string("013abc") + "03" + "256" + signature + "010" + "010";
  text.clear();
  writeSignedMessage(nullptr, nullptr, "abc", signature, text);
  EXPECT_EQ(text, messageText(body));
  // The body has 6 + 5 + 256 + 6 = 273 bytes, so 364 base64 characters: four lines of 76 and one
  // of 60. The first line break must come right after character 76.
  ASSERT_GT(text.size(), kHeader.size() + 76);
  EXPECT_EQ(text.substr(kHeader.size() + 76, 2), "\r\n");

  // An empty data field is "010" and reads back empty.
  text.clear();
  writeSignedMessage(nullptr, nullptr, "", "s", text);
  EXPECT_EQ(base64Decoded(text.substr(kHeader.size())), "010011s010010");
  std::optional<MessageRecord> record = readSignedMessage(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data, "");
  EXPECT_EQ(record->signature, "s");
}

TEST(QmSignedMessage, RoundTripWithCertificates) {
  // The length is given because the text holds a NUL byte, at which a plain literal would end: 8
  // bytes, then 6 outside ASCII, then CR LF make 16.
  const std::string data("bin\0ary \xe8\xb3\x87\xe6\x96\x99\r\n", 16);
  const std::string signature(512, '\x5a');
  std::string text;
  writeSignedMessage(pki().sender.get(), pki().recipient.get(), data, signature, text);
  EXPECT_EQ(base64Decoded(text.substr(kHeader.size())),
            field(data) + field(signature) + field(derOf(pki().sender.get())) + field(derOf(pki().recipient.get())));

  std::optional<MessageRecord> record = readSignedMessage(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data, data);
  EXPECT_EQ(record->signature, signature);
  ASSERT_TRUE(record->signerCertificate);
  ASSERT_TRUE(record->secondCertificate);
  EXPECT_EQ(X509_cmp(record->signerCertificate.get(), pki().sender.get()), 0);
  EXPECT_EQ(X509_cmp(record->secondCertificate.get(), pki().recipient.get()), 0);

  // Without a second certificate, and with a field 3 that is no certificate.
  const std::string body = field("d") + field("s") + field("not DER") + field("");
  record = readSignedMessage(messageText(body));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data, "d");
  // A certificate field that cannot be read leaves the pointer empty; the message as a whole still
  // parses, so callers must test the pointer before use.
  EXPECT_FALSE(record->signerCertificate);
  EXPECT_FALSE(record->secondCertificate);
}

TEST(QmSignedMessage, HeaderAndBase64AreReadLeniently) {
  const std::string body = field("abc") + field("xyz") + field("") + field("");
  // The 18 bytes of `body` in base64, written out so that each text below can bend the encoding in
  // its own way and still has to give the same record.
  const std::string b64 = "MDEzYWJjMDEzeHl6MDEwMDEw";
  const std::vector<std::string> texts = {
      // LF-only line ends.
      "MIME-Version: 1.4\nContent-Type: application/x-qmscef\nContent-Transfer-Encoding: base64\n\n" + b64,
      // Other header words of the same lengths.
      "XXXX-XXXXXXX: 9.9\r\nYYYYYYYYYYYY: yyyyyyyyyyy/yyyyyyyy\r\nZZZZZZZZZZZZZZZZZZZZZZZZZ: zzzzzz\r\n\r\n" + b64,
      // Blanks and line breaks inside the base64 text.
      kHeader + "MDEz YWJj\r\nMDEz\teHl6 MDEw\nMDEw\r\n",
      // Anything after the first "=" is ignored.
      kHeader + b64 + "=MDEz!!garbage",
      // Bytes after the last field are ignored.
      messageText(body + "trailing bytes"),
  };
  for (const std::string& text : texts) {
    std::optional<MessageRecord> record = readSignedMessage(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->data, "abc");
    EXPECT_EQ(record->signature, "xyz");
  }
  // A text that ends inside the header lines does not parse.
  EXPECT_FALSE(readSignedMessage("MIME-Version: 1.4\r\nContent-Type: application/x-qmscef\r\n"));
  EXPECT_FALSE(readSignedMessage(""));
}

// ---------------------------------------------------------------------------------
// The field reader's rules, in both formats.

TEST(QmFieldReader, RefusalTable) {
  // Parses means a value comes back and NoParse an empty optional; OpeningFailure means that
  // codeOf reports "not a code" for the call.
  enum Outcome { Parses, NoParse, OpeningFailure };
  struct Case {
    const char* name;
    std::string body;
    size_t count;
    Outcome signedMessage;
    Outcome envelope;
  };
  // A digit count may be at most 15, and the digits and then the value must fit in what is left:
  // "0512" promises five digits with two there, "014abc" four bytes with three there. The two
  // rules part in two places. A count of 00 is an empty value in a signed message but fails an
  // envelope's opening. A length that does not begin as a number, as in "02ab", is only unparsable
  // in a signed message but fails the opening too; "1x" and "-1" are unparsable in both.
  const std::vector<Case> cases = {
      {"empty input", "", 1, NoParse, NoParse},
      {"one byte", "0", 1, NoParse, NoParse},
      {"digit count not digits", "a13abc", 1, NoParse, NoParse},
      {"digit count half a digit", "0a3abc", 1, NoParse, NoParse},
      {"digit count 16", "16" + std::string(16, '0'), 1, NoParse, NoParse},
      {"digit count 99", "99" + std::string(120, '0'), 1, NoParse, NoParse},
      {"digit count 15, huge length", "15999999999999999abc", 1, NoParse, NoParse},
      {"digit count longer than the rest", "0512", 1, NoParse, NoParse},
      {"length digit not a digit", "021x" + std::string(20, 'v'), 1, NoParse, NoParse},
      {"length with a sign", "02-1v", 1, NoParse, NoParse},
      {"length no number at all", "02ab" + std::string(20, 'v'), 1, NoParse, OpeningFailure},
      {"digit count 00", "00", 1, Parses, OpeningFailure},
      {"digit count 00 then a field", "00013abc", 2, Parses, OpeningFailure},
      {"length beyond the end", "014abc", 1, NoParse, NoParse},
      {"second field missing", "013abc", 2, NoParse, NoParse},
      {"second field cut", "013abc01", 2, NoParse, NoParse},
      {"trailing bytes ignored", "013abc013xyz", 1, Parses, Parses},
      {"fifteen digits, exact", "15000000000000003abc", 1, Parses, Parses},
      {"empty value", "010", 1, Parses, Parses},
  };
  for (const Case& c : cases) {
    for (FieldRule rule : {FieldRule::SignedMessage, FieldRule::Envelope}) {
      const Outcome expected = rule == FieldRule::SignedMessage ? c.signedMessage : c.envelope;
      SCOPED_TRACE(std::string(c.name) + (rule == FieldRule::SignedMessage ? " (signed message)" : " (envelope)"));
      // Declared outside the macro so that the statement inside ASSERT_NO_THROW can fill it and
      // the checks after it can read it.
      std::optional<std::vector<std::string>> fields;
      if (expected == OpeningFailure) {
        EXPECT_EQ(testcodes::codeOf([&] { readLengthPrefixedFields(c.body, c.count, rule); }), "not a code");
        continue;
      }
      ASSERT_NO_THROW(fields = readLengthPrefixedFields(c.body, c.count, rule));
      EXPECT_EQ(fields.has_value(), expected == Parses);
      if (fields) {
        // Only as many fields as asked for are returned, even when a further whole field follows,
        // as in "013abc013xyz" with a count of 1.
        EXPECT_EQ(fields->size(), c.count);
      }
    }
  }
  // "00" in a signed message is an empty value, the next field follows it.
  std::optional<std::vector<std::string>> fields = readLengthPrefixedFields("00013abc", 2, FieldRule::SignedMessage);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"", "abc"}));
}

TEST(QmFieldReader, EveryCutOfAMessageIsRefused) {
  const std::string body = field("abc") + field("xyz") + field(derOf(pki().sender.get())) + field("");
  // The uncut body has to be readable first, otherwise the refusals in the loop would prove
  // nothing.
  ASSERT_TRUE(readSignedMessage(messageText(body)));
  // Stops one short of the full body. The longest cut turns the closing "010" into "01", a digit
  // count with its digit gone, so even a missing empty field is noticed.
  for (size_t length = 0; length < body.size(); ++length) {
    EXPECT_FALSE(readSignedMessage(messageText(body.substr(0, length)))) << length;
  }
}

// ---------------------------------------------------------------------------------
// The envelope format.

TEST(QmEnvelope, WrittenEnvelopeOpensWithOpenSslAlone) {
  // The explicit length keeps the NUL and what follows it: 9 + 6 + 1 + 3 = 19 bytes.
  const std::string data("envelope \xe8\xb3\x87\xe6\x96\x99\0end", 19);
  const std::string signature(256, '\x7e');
  std::string first, second;
  writeEnvelope(pki().sender.get(), pki().recipient.get(), data, signature, first);
  // Same input as the first call, so a difference between the two content keys can only come from
  // the writer.
  writeEnvelope(pki().sender.get(), pki().recipient.get(), data, signature, second);
  ASSERT_EQ(first.substr(0, kHeader.size()), kHeader);

  std::vector<std::string> contentKeys;
  for (const std::string* text : {&first, &second}) {
    const std::vector<std::string> fields = splitFields(base64Decoded(text->substr(kHeader.size())), 5);
    EVP_PKEY* key = pki().recipientKey.get();
    EXPECT_EQ(fields[1].size(), 256u);  // as long as the modulus
    EXPECT_EQ(fields[2].size(), 256u);
    const std::string contentKey = rsa(key, false, fields[1]);
    // Must stop the test here, because des3 below reads 24 bytes from this string whatever its
    // length.
    ASSERT_EQ(contentKey.size(), 24u);
    EXPECT_EQ(rsa(key, false, fields[2]), kIv);
    // The inner block holds just the data and the signature; the certificates travel outside it,
    // as fields 4 and 5.
    EXPECT_EQ(des3(false, contentKey, kIv, fields[0]), field(data) + field(signature));
    EXPECT_EQ(fields[3], derOf(pki().sender.get()));
    EXPECT_EQ(fields[4], derOf(pki().recipient.get()));
    contentKeys.push_back(contentKey);
  }
  // A fresh content key for every envelope.
  EXPECT_NE(contentKeys[0], contentKeys[1]);

  std::optional<MessageRecord> record = openEnvelope(first, pki().recipientKey.get());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data, data);
  EXPECT_EQ(record->signature, signature);
  ASSERT_TRUE(record->signerCertificate && record->secondCertificate);
  EXPECT_EQ(X509_cmp(record->signerCertificate.get(), pki().sender.get()), 0);
  EXPECT_EQ(X509_cmp(record->secondCertificate.get(), pki().recipient.get()), 0);

  // Without a sender certificate field 4 is empty and the record has no signer.
  std::string anonymous;
  writeEnvelope(nullptr, pki().recipient.get(), "d", "s", anonymous);
  record = openEnvelope(anonymous, pki().recipientKey.get());
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->signerCertificate);
  EXPECT_EQ(record->data, "d");
}

TEST(QmEnvelope, ContentLengthIsPaddedToWholeBlocks) {
  // Inner blocks of 16 and 17 bytes both give 24 bytes of content.
  for (const std::string& signature : {std::string("xyzxyz"), std::string("xyzxyzx")}) {
    // "014abcd" is 7 bytes and "016xyzxyz" is 9, together 16. Padding is always added, so 16 bytes
    // gain a whole block of 8, while 17 bytes gain 7.
    const std::string inner = field("abcd") + field(signature);
    std::string text;
    writeEnvelope(nullptr, pki().recipient.get(), "abcd", signature, text);
    const std::vector<std::string> fields = splitFields(base64Decoded(text.substr(kHeader.size())), 5);
    EXPECT_EQ(fields[0].size(), 24u) << inner.size();
  }
}

TEST(QmEnvelope, HandBuiltEnvelopesOpen) {
  HandEnvelope envelope;
  std::optional<MessageRecord> record = openEnvelope(envelope.text(), pki().recipientKey.get());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data, "hand data");
  EXPECT_EQ(record->signature, "hand signature");

  // Field 3 is not used: any value opens the same way.
  for (const std::string& iv : {std::string("anything"), rsa(pki().recipientKey.get(), true, "other iv")}) {
    HandEnvelope other;
    // A wrong IV would garble the first block of the inner text, "019hand ", and with it the first
    // field's length. That the data still reads back shows the opener does not take its IV from
    // this field.
    other.ivField = iv;
    record = openEnvelope(other.text(), pki().recipientKey.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->data, "hand data");
  }
}

TEST(QmEnvelope, OpeningFailures) {
  // KeyOrContent is a thrown ErrorCode, the same code and text for each of its causes, so a caller
  // cannot tell a wrong key from damaged content. NoParse and OpeningFailure mean the same as in
  // the field reader's table.
  enum Outcome { KeyOrContent, NoParse, OpeningFailure };
  struct Case {
    const char* name;
    std::function<void(HandEnvelope&)> change;
    EVP_PKEY* key;
    Outcome expected;
  };
  EVP_PKEY* right = pki().recipientKey.get();
  // Sixteen zero bytes encrypted without padding decrypt to a last byte of 0, which is no valid
  // padding length. The appended "x" makes 33 bytes of content, not a multiple of 8. "09garbage"
  // promises nine digits with seven characters left, and "0214short" fourteen bytes with five
  // left.
  const std::vector<Case> cases = {
      {"wrong private key", [](HandEnvelope&) {}, pki().senderKey.get(), KeyOrContent},
      {"content key of 16 bytes", [](HandEnvelope& e) { e.keyPlain = e.contentKey.substr(0, 16); }, right,
       KeyOrContent},
      {"bad padding", [](HandEnvelope& e) { e.content = des3(true, e.contentKey, kIv, std::string(16, '\0'), false); },
       right, KeyOrContent},
      {"content not whole blocks", [](HandEnvelope& e) { e.content = des3(true, e.contentKey, kIv, e.inner) + "x"; },
       right, KeyOrContent},
      {"inner block does not parse", [](HandEnvelope& e) { e.inner = "09garbage"; }, right, NoParse},
      {"inner block cut", [](HandEnvelope& e) { e.inner = field("hand data") + "0214short"; }, right, NoParse},
      {"inner digit count 00", [](HandEnvelope& e) { e.inner = "00" + field("sig"); }, right, OpeningFailure},
      {"inner length no number", [](HandEnvelope& e) { e.inner = "01x" + field("sig"); }, right, OpeningFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandEnvelope envelope;
    c.change(envelope);
    // Built outside the try block, so an error while making the envelope is not mistaken for the
    // expected one.
    const std::string text = envelope.text();
    switch (c.expected) {
      case KeyOrContent:
        try {
          openEnvelope(text, c.key);
          // Without this line an envelope that opens after all would pass the case unnoticed.
          ADD_FAILURE() << "opened";
        } catch (const ErrorCode& error) {
          EXPECT_EQ(error.code(), "EM0076");
          EXPECT_EQ(error.lines(), std::vector<std::string>{"解密失敗"});
        }
        break;
      case NoParse:
        EXPECT_FALSE(openEnvelope(text, c.key));
        break;
      case OpeningFailure:
        EXPECT_EQ(testcodes::codeOf([&] { openEnvelope(text, c.key); }), "not a code");
        break;
    }
  }

  // The outer layer: "00" fails the opening, other refusals do not parse, and both
  // come before any decryption (no key is needed to find out).
  HandEnvelope envelope;
  // Called only for its side effect: it fills `body`, from which the broken outer layers below are
  // made.
  envelope.text();
  EXPECT_EQ(testcodes::codeOf([&] { openEnvelope(messageText("00" + envelope.body), nullptr); }), "not a code");
  // One byte short, so the recipient certificate in the last field no longer fits its length.
  EXPECT_FALSE(openEnvelope(messageText(envelope.body.substr(0, envelope.body.size() - 1)), nullptr));
  // 17 is above the limit of 15 digits.
  EXPECT_FALSE(openEnvelope(messageText("17" + envelope.body), nullptr));
  EXPECT_FALSE(openEnvelope("MIME-Version: 1.4", right));
}

// ---------------------------------------------------------------------------------
// Writers' refusals.

// A certificate whose DER is exactly `size` bytes, grown with a comment extension.
X509Ptr certificateOfSize(size_t size) {
  CertSpec profile;
  // Each call replaces the extension list, so only the comment's length differs between two
  // certificates.
  auto make = [&](size_t comment) {
    profile.extensions = {{"nsComment", std::string(comment, 'c')}};
    return testpki::makeCert(profile, pki().otherKey.get());
  };
  // `size` must be above 1000, because the subtraction is unsigned.
  const size_t start = size - 1000;
  const size_t measured = derOf(make(start).get()).size();
  // The first certificate shows how much is added around the comment, and the second comment is
  // corrected by the difference. For 10240 the first comment has 9240 characters; if that
  // certificate measured 9700, the second comment would get 9240 + 10240 - 9700 = 9780. This holds
  // only while the DER length fields keep their width, which the check below confirms.
  X509Ptr cert = make(start + size - measured);
  testpki::check(derOf(cert.get()).size() == size, "certificate of the wanted size");
  return cert;
}

// Each limit is tested on both sides: a signed message takes certificates of up to 10239 bytes, in
// either place, and an envelope takes a sender certificate of up to 102399 bytes.
TEST(QmWriters, CertificateSizeLimits) {
  const X509Ptr small = certificateOfSize(10239);
  const X509Ptr limit = certificateOfSize(10240);
  const X509Ptr large = certificateOfSize(102399);
  const X509Ptr huge = certificateOfSize(102400);
  std::string text;
  EXPECT_NO_THROW(writeSignedMessage(small.get(), nullptr, "d", "s", text));
  EXPECT_EQ(testcodes::codeOf([&] { writeSignedMessage(limit.get(), nullptr, "d", "s", text); }), "not a code");
  EXPECT_EQ(testcodes::codeOf([&] { writeSignedMessage(nullptr, limit.get(), "d", "s", text); }), "not a code");
  EXPECT_NO_THROW(writeEnvelope(large.get(), pki().recipient.get(), "d", "s", text));
  EXPECT_EQ(testcodes::codeOf([&] { writeEnvelope(huge.get(), pki().recipient.get(), "d", "s", text); }), "not a code");

  // A recipient without an RSA key gets no envelope.
  EvpPkeyPtr ecKey = testpki::makeEcKey();
  const X509Ptr ecCert = testpki::makeCert(CertSpec{}, ecKey.get());
  // Emptied so that the last check can show that the two refused calls left nothing in the output.
  text.clear();
  EXPECT_EQ(testcodes::codeOf([&] { writeEnvelope(nullptr, ecCert.get(), "d", "s", text); }), "not a code");
  // A null recipient is refused too, unlike a null sender, which just leaves its field empty.
  EXPECT_EQ(testcodes::codeOf([&] { writeEnvelope(nullptr, nullptr, "d", "s", text); }), "not a code");
  EXPECT_TRUE(text.empty());
}

}  // namespace
