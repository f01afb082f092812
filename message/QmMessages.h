#pragma once
// The two message formats of this system, both MIME type "application/x-qmscef": the
// QM signed message (data, signature, the sender's two certificates, readable by
// anyone) and the QM envelope (data and signature under a fresh triple-DES key that is
// carried under the recipient's RSA key, plus sender and recipient certificates).
//
// Both are a three-line header and a base64 body of length-prefixed fields: two ASCII
// digits giving the digit count d, d ASCII digits giving the length L, then L bytes.
// Callers keep ownership of the certificates and keys they pass in.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "message/MessageRecord.h"

namespace harbseal {

// The 8-byte IV every envelope is encrypted with, written under the recipient's key as
// field 3 and used as it is by the reader.
inline constexpr char kEnvelopeIv[] = "vexoda !";
inline constexpr size_t kContentKeyLength = 24;

// Certificates whose DER reaches these sizes are not written (the writers fail).
inline constexpr size_t kSignedMessageCertLimit = 10240;
inline constexpr size_t kEnvelopeCertLimit = 102400;

// How the field reader treats a digit count of "00" and a length that does not even
// begin as a number: an empty value in a signed message; in an envelope the opening
// fails (an uncoded ErrorCode), which differs from a text that merely does not parse.
enum class FieldRule { SignedMessage, Envelope };

// Reads `count` length-prefixed fields from the start of `bytes`; bytes after the last
// one are ignored. Nothing when the fields do not parse (digit count not two digits or
// above 15, length digits missing or not digits, a value longer than what remains).
// Under FieldRule::Envelope throws an uncoded ErrorCode for the opening failures above.
std::optional<std::vector<std::string>> readLengthPrefixedFields(const std::string& bytes, size_t count,
                                                                 FieldRule rule);

// Appends the header block and the base64 body of the four fields: data, signature,
// DER of `signingCert` and of `secondCert` (an empty field for a null certificate).
// Throws an uncoded ErrorCode for a certificate that cannot be encoded or is too large.
void writeSignedMessage(X509* signingCert, X509* secondCert, const std::string& data,
                        const std::string& signature, std::string& out);

// The record of a signed message (certificates decoded from fields 3 and 4, absent
// when empty or not DER), or nothing when the text does not parse.
std::optional<MessageRecord> readSignedMessage(const std::string& text);

// Appends the header block and the base64 body of the five envelope fields for
// `recipient` (whose key must be RSA). Throws an uncoded ErrorCode when the envelope cannot be
// made: no RSA recipient key, no random key, an encryption or encoding failure, a
// certificate too large.
void writeEnvelope(X509* sender, X509* recipient, const std::string& data, const std::string& signature,
                   std::string& out);

// Opens an envelope with the recipient's private key (a file key or a card key). The
// record's data and signature come from the decrypted inner block; signer certificate
// = sender (field 4), second certificate = recipient (field 5). Nothing when the text
// or the inner block does not parse. Throws "EM0076" after its error line when the key
// block or the content does not decrypt or the content key is not 24 bytes, and
// an uncoded ErrorCode for a digit count "00" or a length that is no number.
std::optional<MessageRecord> openEnvelope(const std::string& text, EVP_PKEY* key);

}  // namespace harbseal
