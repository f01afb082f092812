#pragma once
// The raw key operations made with a certificate's digest rule: digests, signing and
// verification of data, and the RSA decryption of a content key.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace harbseal {

// The certificate digest rule: digest name for an OpenSSL NID or PKCS#11 mechanism.
std::string digestName(int number);

// Appends the digest of `data`; returns its length, 0 on failure.
size_t digestWith(const std::string& data, const std::string& name, std::string& out);
// The same with the digest the rule gives for the certificate's signature algorithm.
size_t digestForCertificate(X509* cert, const std::string& data, std::string& out);

// Signs `data` with `key` and the digest the rule gives for `cert`; returns the
// signature length, 0 (nothing appended) on failure.
size_t signWithKey(X509* cert, EVP_PKEY* key, const std::string& data, std::string& out);

// True only when `signature` over `data` verifies with the certificate's key.
bool verifyWithCertificate(X509* cert, const std::string& data, const std::string& signature);

// RSA PKCS#1 v1.5 decryption; appends the plaintext and returns its length, throws
// "EM0076" on failure.
size_t decryptKeyBlock(EVP_PKEY* key, const std::string& block, std::string& out);

}  // namespace harbseal
