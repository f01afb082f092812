/*
 * Turns CertificateInfo values into the JSON objects and arrays an answer carries. Text goes in
 * through one setter that repairs its UTF-8, and yes/no values are stored as text ("true"/"false"
 * or "0"/"1"), not as JSON booleans or numbers. The two lists start from the same shared object,
 * to which the certificate list adds issuer and usages; the single record is built apart, under
 * other member names.
 */
#include "protocol/AnswerRecords.h"

#include "util/JsonText.h"

namespace harbseal {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

void setText(Poco::JSON::Object& object, const std::string& name, const std::string& value) {
  object.set(name, wellFormedUtf8(value));
}

// The members a certificate list and the partner list share.
Poco::JSON::Object::Ptr listedCertificate(const CertificateInfo& info) {
  Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
  setText(*record, "subject", info.subjectRevDN);
  setText(*record, "subjectCn", info.subjectCN);
  setText(*record, "serialNo", info.serialNumberHex);
  setText(*record, "notBefore", info.notBeforeText);
  setText(*record, "notAfter", info.notAfterText);
  setText(*record, "isCA", flag(info.certificateAuthority));
  return record;
}

}  // namespace

Poco::JSON::Object::Ptr certificateRecord(const CertificateInfo& info) {
  Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
  // Empty text leaves the member out here, as it does for the address and the IDs below.
  if (!info.cardType.empty()) setText(*record, "cardType", info.cardType);
  setText(*record, "serialNumber", info.serialNumber);
  setText(*record, "serialNumberHex", info.serialNumberHex);
  setText(*record, "sigAlogName", info.signatureAlgorithmName);
  // The attribute count decides, not the text: a name with attributes but no CN still gets the
  // member, as empty text.
  if (info.issuerAttributeCount > 0) setText(*record, "issuerCN", info.issuerCN);
  setText(*record, "issuerRevDN", info.issuerRevDN);
  setText(*record, "notBeforeDate", info.notBeforeText);
  setText(*record, "notAfterDate", info.notAfterText);
  if (info.subjectAttributeCount > 0) setText(*record, "subjectCN", info.subjectCN);
  setText(*record, "subjectRevDN", info.subjectRevDN);
  if (!info.ocspAddresses.empty()) setText(*record, "ocsp", info.ocspAddresses.front());
  if (!info.citizenID.empty()) setText(*record, "citizenID", info.citizenID);
  if (!info.companyID.empty()) setText(*record, "companyID", info.companyID);
  // Encipherment wins: a certificate with both usages gives "0" here, though its list entry has
  // isAuth "true".
  setText(*record, "usageSignature", info.hasUsage(kDataEncipherment) ? "0" : "1");
  setText(*record, "filler", "OK");
  return record;
}

// Keeps the order given; no certificates make an empty array, not null.
Poco::JSON::Array::Ptr certificateListRecords(const std::vector<CertificateInfo>& certificates) {
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
  for (const CertificateInfo& info : certificates) {
    Poco::JSON::Object::Ptr record = listedCertificate(info);
    const bool conf = info.hasUsage(kDataEncipherment);
    const bool auth = info.hasUsage(kDigitalSignature);
    setText(*record, "issuer", info.issuerRevDN);
    setText(*record, "issuerCn", info.issuerCN);
    setText(*record, "isConf", flag(conf));
    setText(*record, "isAuth", flag(auth));
    // With neither flag the member stays, as empty text.
    setText(*record, "usage", auth && conf ? "Signature, Encipherment"
                              : conf       ? "Encipherment"
                              : auth       ? "Signature"
                                           : "");
    list->add(record);
  }
  return list;
}

Poco::JSON::Array::Ptr partnerListRecords(const std::vector<CertificateInfo>& partners) {
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
  for (const CertificateInfo& info : partners) list->add(listedCertificate(info));
  return list;
}

}  // namespace harbseal
