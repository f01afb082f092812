#pragma once
// The partner certificate list: the partner certificates of the partner stores of all
// certificate folders, one per serial number, rebuilt from disk by each use. The list
// is process-wide; its lock is held across a rebuild and the caller's use of an
// entry, and callers get their own reference to a certificate, never an entry.
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "pki/CertificateInfo.h"
#include "platform/Settings.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

// Rebuilds the list and returns the position of the first entry whose serial number
// (hexadecimal) equals `serialHex` exactly, or -1. Throws what the rebuild throws.
int selectPartnerCertificate(const Settings& settings, const std::string& serialHex);

// The certificate of the entry at `position` when its serial number is `serialHex`,
// else of the first entry with that serial number; null when there is none.
X509Ptr partnerCertificate(int position, const std::string& serialHex);

// The same entry's certificate with the path of the partner store it came from.
struct PartnerEntry {
  X509Ptr certificate;  // null when there is no such entry
  std::string storePath;
};
PartnerEntry partnerEntry(int position, const std::string& serialHex);

// Rebuilds the list and returns the records of its entries that pass the filter:
// empty = every entry, "Auth" = signature certificates, anything else = encryption
// certificates; CA certificates pass only the empty filter.
std::vector<CertificateInfo> partnerList(const Settings& settings, const std::string& filter);

// The records of `certs`, the first certificate of each serial number only.
std::vector<CertificateInfo> certificateList(STACK_OF(X509) * certs);

}  // namespace harbseal
