#pragma once
// RFC 3161 time-stamps: a request for the SHA-256 of some bytes, sent over http to the
// configured authority, and its answer checked before the token is used.
#include <cstddef>
#include <string>

namespace harbseal {

// The authority the configuration names: its http or https address and the PEM text of the
// roots its signing certificate must chain to.
struct TimestampAuthority {
  std::string url;
  std::string trustPem;
};

// A checked time-stamp token.
struct TimestampToken {
  std::string der;      // the token (CMS ContentInfo), DER
  std::string time;     // its genTime as GeneralizedTime text, e.g. "20261218080102Z"
  std::string tsa;      // the subject of the certificate that signed it (RFC 2253)
};

// The number of certificates in `pem`; 0 when it holds none or is not PEM.
size_t countPemCertificates(const std::string& pem);

// Asks `authority` for a time-stamp of SHA-256(`data`) with a fresh nonce and the
// signer's certificate requested, over http or https (10 s, 1 MB at most; https
// checked against the system's roots), and checks the
// answer: status granted, the imprint and nonce of the request, and a signing
// certificate with a critical extended key usage of timeStamping alone that chains
// to the authority's roots. Throws "EH0013" after a line that says what failed.
TimestampToken requestTimestamp(const TimestampAuthority& authority, const unsigned char* data, size_t length);

}  // namespace harbseal
