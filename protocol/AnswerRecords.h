#pragma once
// The answer members of records: what an answer shows of a certificate record and of
// the entries of certificate, partner and file lists. Answers are written from these
// objects by the one answer writer (protocol/AnswerJson.h). Strings are made
// well-formed UTF-8, with U+FFFD for a byte that starts no UTF-8 sequence.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <string>
#include <vector>

#include "pki/CertificateInfo.h"

namespace harbseal {

// "certInfo": the record's names, serial number, validity and IDs; "cardType" when
// the record has one, "issuerCN"/"subjectCN" for names that have attributes.
Poco::JSON::Object::Ptr certificateRecord(const CertificateInfo& info);

// A certificate list ("certList" of a store): each certificate with its issuer and
// the usages its key-usage flags give.
Poco::JSON::Array::Ptr certificateListRecords(const std::vector<CertificateInfo>& certificates);

// The partner list: each partner certificate's subject, serial number and validity.
Poco::JSON::Array::Ptr partnerListRecords(const std::vector<CertificateInfo>& partners);

}  // namespace harbseal
