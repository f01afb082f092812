#pragma once
// One opened PKCS#12 file: the parsed file, its path and password, private key,
// certificate, CA list and a certificate store over that list.
#include <memory>
#include <string>

#include "keys/guard/PinOutcome.h"
#include "keys/pkcs12/Pkcs12Protection.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

struct PKCS12File {
  // The structure as read from disk; null when the record was opened from the key
  // cache (PKCS12Cache.h), which keeps the decoded contents only.
  Pkcs12Ptr parsed;
  std::string password;
  // How the file was protected when read; a save writes it the same way.
  Pkcs12Protection protection = Pkcs12Protection::legacy();
  EvpPkeyPtr privateKey;
  EvpPkeyPtr publicKey;
  int signatureAlgorithmId = -1;
  X509Ptr certificate;
  // Every holder keeps its own reference: the list and the store each hold the CA
  // certificates, and records built from them keep theirs.
  X509StackPtr caList;
  X509StorePtr store;
  std::string path;

  // Opens and parses the file, or takes its decoded contents from the key cache when
  // the same version of the file was opened with the same password shortly before.
  // Throws an error code after its error line, or a failure that is not an error
  // code when the file does not exist. When `pinTries` is given, a non-empty
  // password is the user's PIN: the file's verdict on it is noted there.
  static std::unique_ptr<PKCS12File> openPkcs12(const std::string& path, const std::string& password,
                                                PinTries* pinTries = nullptr);

  // Writes the record back with the current password and the file's protection,
  // readable by its owner only; a store whose CA list became empty is written as an
  // empty store. The file on disk
  // is replaced only when the new one is completely written; the key cache then
  // lets go of the old file's contents. Throws "EM0031" or "EM0096".
  bool save(const std::string& targetPath, const std::string& friendlyName);

  // The bytes `save` writes. Throws "EM0031".
  std::string encode(const std::string& friendlyName) const;

  bool addCaCert(X509* cert);
  // Removes the first CA certificate with the same serial number; false when none.
  bool removeCaCert(X509* cert);

  // The private key (still owned by the record) when `pin` equals the password exactly.
  EVP_PKEY* keyForPin(const std::string& pin) const;

  void setPassword(const std::string& newPassword) { password = newPassword; }
};

// Throws "EM0096" for a file that could not be written, its line ending with the
// system's reason (`systemError`, an errno value: a full disk, a read-only file
// system, no permission), so that a full disk does not read as a permission problem.
[[noreturn]] void failUnwritable(const std::string& path, int systemError);

}  // namespace harbseal
