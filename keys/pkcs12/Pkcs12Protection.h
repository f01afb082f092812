#pragma once
// How a PKCS#12 file is protected: the encryption of its key bag and of its
// certificate bags, and the digest and iteration count of its MAC. A file the agent
// rewrites keeps the protection it had, so that every program that read it before
// still reads it; a file without a known protection gets the older form that every
// importer reads (3DES key bag, RC2-40 certificate bags, 2048 iterations, SHA-1 MAC).
#include <openssl/pkcs12.h>

#include <string>

#include "util/OpenSslPtr.h"

namespace harbseal {

struct Pkcs12Protection {
  // A PKCS#12 PBE algorithm, or the cipher of PBES2; -1: not encrypted.
  int keyAlgorithm;
  int certificateAlgorithm;
  int iterations;
  int macDigest;  // NID_undef: no MAC
  int macIterations;

  // The form OpenSSL wrote before version 3 and older importers expect.
  static Pkcs12Protection legacy();
  // The protection of a parsed file; what cannot be told keeps the legacy value.
  static Pkcs12Protection of(PKCS12* parsed);

  bool operator==(const Pkcs12Protection& other) const;
};

// PKCS12_create with the protection; a store whose CA list is empty (and that has no
// key or certificate) becomes a file without bags under the MAC. Null on failure,
// also for a record with nothing at all.
Pkcs12Ptr createProtectedPkcs12(const std::string& password, const std::string& friendlyName,
                                EVP_PKEY* key, X509* cert, STACK_OF(X509) * cas,
                                const Pkcs12Protection& protection);

}  // namespace harbseal
