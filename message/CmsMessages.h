#pragma once
// CMS signed data (PEM body or opaque S/MIME) and S/MIME enveloped data, made and
// read with the CMS facility of OpenSSL. Callers hand in certificates and keys they
// already hold; a key may be card-backed and is used only through CMS/EVP calls.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "message/MessageRecord.h"
#include "pki/Timestamp.h"

namespace harbseal {

// Signs `data` (line ends canonicalised to CR LF) with SHA-1 and no signed
// attributes; only `cert` goes into the certificate set. Gives the opaque S/MIME
// text when `smime` is set, else the base64 PEM body without its BEGIN/END lines
// (64 characters a line, every line ending in LF). `detached` leaves the content
// out. Throws "EM0015" after the line "簽章失敗" when any step fails, for example
// when `key` does not belong to `cert`.
std::string signCms(X509* cert, EVP_PKEY* key, const std::string& data, bool detached, bool smime);

// How far a CMS signature goes beyond the plain one above.
struct CmsSignOptions {
  // SHA-256 and the signed attributes of a CAdES baseline signature: content type,
  // signing time, message digest and ESS signing-certificate-v2.
  bool baseline = false;
  // When set (with `baseline`), an RFC 3161 time-stamp of the signature value from
  // this authority is added as the signature-time-stamp attribute.
  const TimestampAuthority* timestamp = nullptr;
  // A time-stamp that cannot be had fails the signing ("EH0013"); when not set the
  // signature is given without one and the reason is kept.
  bool timestampRequired = true;
};

struct CmsSignature {
  std::string text;  // as signCms above gives it
  // The time-stamp added, when one was asked for and had.
  std::optional<TimestampToken> timestamp;
  // Why the time-stamp asked for is missing (timestampRequired not set).
  std::string timestampMissing;
};

// signCms with `options`; default options give signCms's bytes.
CmsSignature signCms(X509* cert, EVP_PKEY* key, const std::string& data, bool detached, bool smime,
                     const CmsSignOptions& options);

// Verifies a text made by signCms (or any CMS signed data in the same form) with
// the signer certificate it carries; the chain is not checked here. For `detached`
// the content is `data` up to its first NUL, unchanged. Throws "EM0010" after
// "簽章格式解析錯誤" when the text is no CMS message, "EM0005" after "驗章失敗"
// when it does not verify. The record holds the content and a copy of the first
// signer certificate.
MessageRecord verifyCms(const std::string& signatureText, const std::string& data, bool detached,
                        bool smime);

// Opaque S/MIME enveloped data for `recipient` (DES-EDE3-CBC), whose content is
// "Content-type: text/plain" CR LF CR LF followed by `data` byte for byte. Throws
// "EM0071" after "進行資料加密, 過程錯誤" when any step fails.
std::string encryptSmime(X509* recipient, const std::string& data);

// Opens an S/MIME enveloped message with `key` and its certificate `cert`. The
// record's data is the content in upper-case hexadecimal. Nothing when the text is
// unreadable or cannot be opened with that key; no error line is written.
std::optional<MessageRecord> decryptSmime(const std::string& text, EVP_PKEY* key, X509* cert);

}  // namespace harbseal
