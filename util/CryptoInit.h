#pragma once
// One-time set-up of the cryptographic library for the whole process.

namespace harbseal {

// Loads OpenSSL's "default" and "legacy" providers (older PKCS#12 files use RC2-40
// and 3DES, which only the legacy provider offers) and its algorithm and error-text
// tables. Safe to call from any thread, any number of times; the work runs once.
void initCryptoLibrary();

}  // namespace harbseal
