// CMS signed data and S/MIME enveloped data. Every OpenSSL result is checked: a
// signing or encryption step that fails throws instead of handing back a message
// that lacks its signer or its content.
// pem.h before anything that includes cms.h: cms.h declares its PEM reader
// (PEM_read_bio_CMS) only when pem.h has been seen first.
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "message/CmsMessages.h"

#include <climits>
#include <cstring>

#include "pki/KeyOperations.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

constexpr char kPemBegin[] = "-----BEGIN CMS-----\n";
constexpr char kPemEnd[] = "-----END CMS-----\n";
constexpr char kEnvelopedHeader[] = "Content-type: text/plain\r\n\r\n";

// The text up to its first NUL byte, as a C string reader would see it.
std::string upToNul(const std::string& text) { return std::string(text.c_str()); }

// A read-only memory BIO over `bytes`, which must outlive it; null when the text is
// too long for the library's length type.
BioPtr readBio(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string bioText(BIO* bio) {
  char* bytes = nullptr;
  long length = BIO_get_mem_data(bio, &bytes);
  return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

// The library's reason for the last failure, for the trace line; the queue is
// emptied so that a later call on this thread does not see it.
std::string takeLibraryError() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "no library error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

[[noreturn]] void signingFailed(const char* step) {
  printLog("CMS signing: %s failed: %s", step, takeLibraryError().c_str());
  fail("EM0015", "簽章失敗");
}

[[noreturn]] void encryptionFailed(const char* step) {
  printLog("S/MIME encryption: %s failed: %s", step, takeLibraryError().c_str());
  fail("EM0071", "進行資料加密, 過程錯誤");
}

}  // namespace

std::string signCms(X509* cert, EVP_PKEY* key, const std::string& data, bool detached, bool smime) {
  return signCms(cert, key, data, detached, smime, CmsSignOptions()).text;
}

CmsSignature signCms(X509* cert, EVP_PKEY* key, const std::string& data, bool detached, bool smime,
                     const CmsSignOptions& options) {
  CmsSignature result;
  if (!cert || !key) signingFailed("signer certificate and key");

  BioPtr content(BIO_new(BIO_s_mem()));
  if (!content) signingFailed("content buffer");
  if (!data.empty() &&
      (data.size() > static_cast<size_t>(INT_MAX) ||
       BIO_write(content.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))) {
    signingFailed("content buffer");
  }
  if (BIO_flush(content.get()) != 1) signingFailed("content buffer");

  // The signer is added separately so that its digest and attributes can be chosen.
  const unsigned int flags = CMS_PARTIAL | (detached ? CMS_DETACHED : 0u);
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) signingFailed("CMS_sign");

  // The trace names the certificate's own digest. A plain signature is SHA-1 without
  // signed attributes; a baseline one is SHA-256, as ESS signing-certificate-v2 needs
  // (the library writes the older signing-certificate attribute for SHA-1).
  digestName(X509_get_signature_nid(cert));
  const EVP_MD* md = EVP_get_digestbyname(options.baseline ? "SHA256" : "SHA1");
  if (!md) signingFailed("digest lookup");
  // Refused when the key does not belong to the certificate.
  CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), cert, key, md, options.baseline ? CMS_CADES : CMS_NOATTR);
  if (!signer) signingFailed("CMS_add1_signer");

  // Flags 0: text mode, every line end of the content becomes CR LF before digesting.
  if (CMS_final(cms.get(), content.get(), nullptr, 0) != 1) signingFailed("CMS_final");

  if (options.baseline && options.timestamp) {
    // The time-stamp covers the signature value, so it is asked for once that is made.
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    if (!value) signingFailed("signature value");
    try {
      TimestampToken token = requestTimestamp(*options.timestamp, ASN1_STRING_get0_data(value),
                                              static_cast<size_t>(ASN1_STRING_length(value)));
      if (CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.der.data(),
                                        static_cast<int>(token.der.size())) != 1) {
        signingFailed("CMS_unsigned_add1_attr_by_NID");
      }
      result.timestamp = std::move(token);
    } catch (const ErrorCode& failure) {
      if (options.timestampRequired || failure.lines().empty()) throw;
      result.timestampMissing = failure.lines().back();
    }
  }

  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) signingFailed("output buffer");
  if (smime) {
    if (SMIME_write_CMS(out.get(), cms.get(), nullptr, 0) != 1) signingFailed("SMIME_write_CMS");
    result.text = bioText(out.get());
    return result;
  }
  if (PEM_write_bio_CMS_stream(out.get(), cms.get(), nullptr, 0) != 1) {
    signingFailed("PEM_write_bio_CMS_stream");
  }
  // The page gets the base64 lines only, without the marker lines.
  const std::string pem = bioText(out.get());
  const size_t begin = std::strlen(kPemBegin);
  const size_t end = std::strlen(kPemEnd);
  if (pem.size() <= begin + end || pem.compare(0, begin, kPemBegin) != 0 ||
      pem.compare(pem.size() - end, end, kPemEnd) != 0) {
    signingFailed("PEM form");
  }
  result.text = pem.substr(begin, pem.size() - begin - end);
  return result;
}

MessageRecord verifyCms(const std::string& signatureText, const std::string& data, bool detached,
                        bool smime) {
  CmsPtr cms;
  if (smime) {
    const std::string text = upToNul(signatureText);
    BioPtr in = readBio(text);
    BIO* contentPart = nullptr;
    if (in) cms.reset(SMIME_read_CMS(in.get(), &contentPart));
    // The content part of a multipart/signed text is not used.
    BioPtr unused(contentPart);
  } else {
    // The END line is appended directly: a body whose last line lacks its LF does
    // not parse.
    const std::string text = upToNul("-----BEGIN CMS-----\n" + signatureText + "-----END CMS-----");
    BioPtr in = readBio(text);
    if (in) cms.reset(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
  }
  if (!cms) {
    ERR_clear_error();
    fail("EM0010", "簽章格式解析錯誤");
  }

  const std::string detachedContent = detached ? upToNul(data) : std::string();
  BioPtr contentBio;
  if (detached) contentBio = readBio(detachedContent);
  // CMS_verify copies content given in a memory BIO into one of its own, and OpenSSL
  // 3.0 loses that copy when the message names a digest algorithm it does not know.
  // A pass-through filter in front is no memory BIO: the content is read where it is.
  BioPtr contentReader;
  if (contentBio) {
    contentReader.reset(BIO_new(BIO_f_null()));
    if (contentReader) BIO_push(contentReader.get(), contentBio.release());
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  // Only the signature is checked here, with the signer certificate the message
  // carries; its chain and validity are the caller's checks. Detached content is
  // taken exactly as given (binary): a page that signed LF text must present the CR LF
  // form that was signed, and the answer echoes the data it sent.
  const unsigned int flags = CMS_NO_SIGNER_CERT_VERIFY | (detached ? CMS_BINARY : 0);
  if (!out || (detached && !contentReader) ||
      CMS_verify(cms.get(), nullptr, nullptr, contentReader.get(), out.get(), flags) != 1) {
    ERR_clear_error();
    fail("EM0005", "驗章失敗");
  }

  MessageRecord record;
  record.data = detached ? detachedContent : bioText(out.get());
  // The stack holds no references of its own; the certificates belong to the message.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (signers && sk_X509_num(signers) > 0) {
    record.signerCertificate.reset(X509_dup(sk_X509_value(signers, 0)));
  }
  sk_X509_free(signers);
  ERR_clear_error();
  return record;
}

std::string encryptSmime(X509* recipient, const std::string& data) {
  if (!recipient) encryptionFailed("recipient certificate");
  CmsPtr cms(CMS_EnvelopedData_create(EVP_des_ede3_cbc()));
  if (!cms) encryptionFailed("CMS_EnvelopedData_create");
  if (!CMS_add1_recipient_cert(cms.get(), recipient, 0)) encryptionFailed("CMS_add1_recipient_cert");
  // Without this the library encrypts the content but leaves it out of the message.
  if (!CMS_set_detached(cms.get(), 0)) encryptionFailed("CMS_set_detached");

  const std::string content = kEnvelopedHeader + data;
  BioPtr in = readBio(content);
  if (!in) encryptionFailed("content buffer");
  // Binary: the data bytes are enveloped as they are, without line-end changes.
  if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) encryptionFailed("CMS_final");

  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) encryptionFailed("output buffer");
  if (SMIME_write_CMS(out.get(), cms.get(), nullptr, 0) != 1) encryptionFailed("SMIME_write_CMS");
  return bioText(out.get());
}

std::optional<MessageRecord> decryptSmime(const std::string& text, EVP_PKEY* key, X509* cert) {
  BioPtr in = readBio(text);
  if (!in) return std::nullopt;
  BIO* contentPart = nullptr;
  CmsPtr cms(SMIME_read_CMS(in.get(), &contentPart));
  BioPtr unused(contentPart);
  BioPtr out(BIO_new(BIO_s_mem()));
  // A key that is not the certificate's is refused before decrypting: when the key
  // transport fails, OpenSSL goes on with a random content key (so that failures
  // tell an attacker nothing), and about one such message in 256 then decrypts, into
  // garbage, with valid padding.
  if (!cms || !key || !out || (cert && X509_check_private_key(cert, key) != 1) ||
      CMS_decrypt(cms.get(), key, cert, nullptr, out.get(), 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  MessageRecord record;
  hexUpper(bioText(out.get()), record.data);
  return record;
}

}  // namespace harbseal
