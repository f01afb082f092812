/*
 * Changes one partner store on disk: the constructor locks and loads it, and each successful add
 * or remove rewrites the whole file before returning.
 */
#include "partners/PartnerStore.h"

#include "pki/CertificateInfo.h"

namespace harbseal {

// Members initialise in declaration order, so lock_ must stay declared before file_.
PartnerStore::PartnerStore(const std::string& path)
    : path_(path), lock_(path), file_(PKCS12File::openPkcs12(path, "")) {}

bool PartnerStore::holds(X509* cert) const {
  const std::string serial = serialNumberHex(cert);
  STACK_OF(X509)* list = certificates();
  for (int i = 0; list && i < sk_X509_num(list); ++i) {
    if (serialNumberHex(sk_X509_value(list, i)) == serial) return true;
  }
  return false;
}

void PartnerStore::add(X509* cert) {
  file_->addCaCert(cert);
  file_->save(path_, "");
}

bool PartnerStore::remove(X509* cert) {
  if (!file_->removeCaCert(cert)) return false;
  file_->save(path_, "");
  return true;
}

}  // namespace harbseal
