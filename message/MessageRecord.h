#pragma once
// The message record: what every message reader returns (QM signed messages and
// envelopes, CMS and S/MIME messages, XML signatures). Certificates are owned
// references: a reader's decoded certificates and a caller's shared ones alike are
// released with the record.
#include <map>
#include <string>

#include "util/OpenSslPtr.h"

namespace harbseal {

struct MessageRecord {
  std::string data;
  std::string signature;
  X509Ptr signerCertificate;  // QM signed message field 3, envelope field 4, CMS first signer
  X509Ptr secondCertificate;  // QM signed message field 4, envelope field 5
};

// Digest names to XML-signature hash identifiers, for the XML signature services.
inline const std::map<std::string, int>& xmlHashIdentifiers() {
  static const std::map<std::string, int> table = {
      {"SHA1", 1}, {"MD5", 2}, {"SHA256", 4}, {"SHA384", 5}, {"SHA512", 6}};
  return table;
}

}  // namespace harbseal
