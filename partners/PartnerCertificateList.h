#pragma once
// The partner certificate list: the partner certificates of the partner stores of all
// certificate folders, one per serial number, rebuilt from disk by each use. The list
// is process-wide; its lock is held across a rebuild and the caller's use of an
// entry, and callers get their own reference to a certificate, never an entry.
#include <openssl/x509.h>

#include <string>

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

// Rebuilds the list and appends the JSON array of partner records. Filter: empty =
// every entry, "Auth" = signature certificates, anything else = encryption
// certificates; CA certificates pass only the empty filter.
void partnerListJson(const Settings& settings, const std::string& filter, std::string& out);

// Appends the JSON array of certificate list records of `certs` (first of each
// serial number only).
void certListJson(STACK_OF(X509) * certs, std::string& out);

}  // namespace harbseal
