#pragma once
// A partner store opened for a change. The store's change lock is taken before the
// file is opened and held until the object is destroyed, so requests changing one
// store work one after the other and each save keeps what the others added or
// removed before it.
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "keys/pkcs12/PKCS12File.h"
#include "platform/FileChangeLock.h"

namespace harbseal {

class PartnerStore {
 public:
  // Opens the store at `path` with the empty password. Throws what opening a PKCS#12
  // file throws.
  explicit PartnerStore(const std::string& path);
  PartnerStore(const PartnerStore&) = delete;
  PartnerStore& operator=(const PartnerStore&) = delete;

  const std::string& path() const { return path_; }
  // The partner certificates, in the store's order.
  STACK_OF(X509) * certificates() const { return file_->caList.get(); }

  // True when a certificate with the same serial number is in the store.
  bool holds(X509* cert) const;
  // Appends the certificate and saves the store.
  void add(X509* cert);
  // Removes the certificate with the same serial number and saves the store; false
  // (nothing saved) when the store does not hold it.
  bool remove(X509* cert);

 private:
  std::string path_;
  FileChangeLock lock_;
  std::unique_ptr<PKCS12File> file_;
};

}  // namespace harbseal
