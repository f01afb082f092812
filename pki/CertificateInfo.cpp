/*
 * Reads one X.509 certificate through OpenSSL into a plain record of texts, numbers and flags. The
 * constructor runs a series of small readers; each either returns a value for one member or writes
 * several members of the record passed to it. A fact that is missing or cannot be decoded leaves
 * its member at the default, so a partly readable certificate still gives a record. Names, serial
 * numbers and DER pieces go through shared helpers in the first unnamed namespace. Pointers from
 * OpenSSL "get0" calls stay owned by the certificate, while decoded extensions and allocated
 * buffers are released here.
 */
#include "pki/CertificateInfo.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>

#include "util/Encoding.h"
#include "util/Log.h"

namespace harbseal {
namespace {

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)>;
using Asn1TypeStackPtr =
    std::unique_ptr<STACK_OF(ASN1_TYPE), void (*)(STACK_OF(ASN1_TYPE)*)>;

void freeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
// Frees the elements as well as the stack; freeing the stack alone would leak each decoded
// ASN1_TYPE.
void freeAsn1TypeStack(STACK_OF(ASN1_TYPE) * stack) { sk_ASN1_TYPE_pop_free(stack, ASN1_TYPE_free); }

// Splits a DER SEQUENCE or SET into its elements without knowing their types. The d2i call
// advances the pointer it is given, hence the local copy. Input that does not decode gives a null
// pointer, which callers must test before counting elements.
Asn1TypeStackPtr decodeSequence(const unsigned char* der, long length, bool asSet) {
  const unsigned char* p = der;
  STACK_OF(ASN1_TYPE)* items = asSet ? d2i_ASN1_SET_ANY(nullptr, &p, length)
                                     : d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length);
  return Asn1TypeStackPtr(items, freeAsn1TypeStack);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day falls at the very end of a year.
  year -= month <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m. January is month 10,
  // so 1532 / 5 = 306 days precede it.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count of 1970-01-01 on this scale. That date becomes year 1969, era 4, yoe
  // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly count digits and stops at the first other character. The caller must make sure
// that many bytes exist, as no length is checked here; after a false return, value may hold a
// partial number.
bool readDigits(const unsigned char* text, int count, int& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (!std::isdigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// An attribute value as UTF-8; a value that cannot be converted gives "".
std::string entryValue(X509_NAME_ENTRY* entry) {
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  if (!data) return std::string();
  // UTF-8 strings are copied byte for byte; the other string types are converted by OpenSSL into a
  // buffer that must be freed.
  if (ASN1_STRING_type(data) == V_ASN1_UTF8STRING) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
  }
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::string();
  OpenSslMemPtr<unsigned char> owner(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
}

// Gives the key under which readName files an attribute: OpenSSL's short name, such as "CN", or
// the dotted number of an object identifier the library does not know.
std::string entryShortName(X509_NAME_ENTRY* entry) {
  ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
  int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) return OBJ_nid2sn(nid);
  char buffer[128];
  OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  return buffer;
}

// One distinguished name in its several forms: the elements in certificate order, the same in
// reverse, and the values by attribute name. The count is of entries, so it can exceed the size of
// the map when an attribute repeats.
struct NameTexts {
  std::string forward;
  std::string reversed;
  std::map<std::string, std::string> attributes;
  int count = 0;
};

NameTexts readName(const X509_NAME* name) {
  NameTexts texts;
  if (!name) return texts;
  std::vector<std::string> elements;
  texts.count = X509_NAME_entry_count(name);
  for (int i = 0; i < texts.count; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::string shortName = entryShortName(entry);
    std::string value = entryValue(entry);
    elements.push_back(shortName + "=" + value);
    // Values of a repeated attribute are joined without a separator: two OU entries "A" and "B"
    // give "AB" under "OU", while both stay separate elements in the two name texts.
    texts.attributes[shortName] += value;
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) texts.forward += ", ";
    texts.forward += elements[i];
  }
  // The index is tested before it is decremented, so the unsigned counter ends at element 0 and an
  // empty list is skipped. Elements C=TW and O=X give "O=X, C=TW".
  for (size_t i = elements.size(); i-- > 0;) {
    if (i + 1 != elements.size()) texts.reversed += ", ";
    texts.reversed += elements[i];
  }
  return texts;
}

// Goes through a BIGNUM because serial numbers can be longer than any built-in integer. A serial
// of 255 gives "FF" in hex and "255" in decimal; a failed conversion gives "".
std::string bignumText(const ASN1_INTEGER* serial, bool hex) {
  BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number) return std::string();
  OpenSslMemPtr<char> text(hex ? BN_bn2hex(number.get()) : BN_bn2dec(number.get()));
  return text ? std::string(text.get()) : std::string();
}

std::string asn1Text(const ASN1_STRING* value) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

// The text of a general name kind that carries a string; false for other kinds.
bool generalNameText(const GENERAL_NAME* name, std::string& text) {
  // These three kinds are all IA5String members of the same union, so one read of d.ia5 serves
  // them all.
  switch (name->type) {
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
      text = asn1Text(name->d.ia5);
      return true;
    default:
      return false;
  }
}

// The content bytes of a DER value: what follows its tag and length.
std::string contentBytes(const ASN1_TYPE* value) {
  unsigned char* der = nullptr;
  // Encoding the value again gives tag, length and content in one buffer whatever its type. A
  // UTF8String "A12" becomes 0C 03 41 31 32; ASN1_get_object then moves p past the first two bytes
  // and reports 3.
  int length = i2d_ASN1_TYPE(const_cast<ASN1_TYPE*>(value), &der);
  if (length <= 0) return std::string();
  OpenSslMemPtr<unsigned char> owner(der);
  const unsigned char* p = der;
  long contentLength = 0;
  int tag = 0, xclass = 0;
  int flags = ASN1_get_object(&p, &contentLength, &tag, &xclass, length);
  // ASN1_get_object sets bit 0x80 when the header is malformed or the content runs past the
  // buffer; p and contentLength must not be used then.
  if (flags & 0x80) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(contentLength));
}

// The DER of a constructed ASN1_TYPE (sequence or set) as held in its string.
bool constructedDer(const ASN1_TYPE* value, int type, const unsigned char*& der, long& length) {
  // OpenSSL keeps a SEQUENCE or SET inside an ASN1_TYPE undecoded, tag and length included, so the
  // result can go straight to decodeSequence. The pointer given out refers to the value's own
  // memory and is valid only while the stack that holds the value lives.
  if (!value || value->type != type || !value->value.sequence) return false;
  der = ASN1_STRING_get0_data(value->value.sequence);
  length = ASN1_STRING_length(value->value.sequence);
  return true;
}

// The degree of the key's EC group (the field size in bits). It differs from the
// order's bit count that EVP_PKEY_get_bits gives on curves such as secp160r1.
int ecGroupDegree(const EVP_PKEY* key) {
  OSSL_PARAM* raw = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_KEY_PARAMETERS, &raw) != 1) return -1;
  OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free> params(raw);
  OpenSslPtr<EC_GROUP, EC_GROUP_free> group(
      EC_GROUP_new_from_params(params.get(), nullptr, nullptr));
  // A group that cannot be rebuilt is not an error for the record: the queue is cleared so that a
  // later failure does not report it, and -1 matches the default of keySize.
  if (!group) {
    ERR_clear_error();
    return -1;
  }
  return EC_GROUP_get_degree(group.get());
}

}  // namespace

std::string serialNumberHex(const X509* cert) {
  return cert ? bignumText(X509_get0_serialNumber(cert), true) : std::string();
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::string();
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Accepts the two ASN.1 time types, which differ only in the width of the year; the offset marks
// where the month begins and the remaining fields are read alike. On false, text and instant are
// left untouched.
bool parseValidityTime(const ASN1_TIME* time, std::string& text, int64_t& instant) {
  if (!time) return false;
  const unsigned char* data = ASN1_STRING_get0_data(time);
  int length = ASN1_STRING_length(time);
  int year = 0;
  int offset = 0;
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
    if (length < 12 || !readDigits(data, 2, year)) return false;
    year += year < 70 ? 2000 : 1900;
    offset = 2;
  } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
    if (length < 14 || !readDigits(data, 4, year)) return false;
    offset = 4;
  } else {
    return false;
  }
  int month, day, hour, minute, second;
  if (!readDigits(data + offset, 2, month) || !readDigits(data + offset + 2, 2, day) ||
      !readDigits(data + offset + 4, 2, hour) || !readDigits(data + offset + 6, 2, minute) ||
      !readDigits(data + offset + 8, 2, second)) {
    return false;
  }
  // The text never exceeds 24 characters; a valid date gives exactly 23.
  char buffer[64] = {0};
  int written = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d GMT", year,
                              month, day, hour, minute, second);
  text.assign(buffer, static_cast<size_t>(written < 24 ? written : 24));
  // Seconds since 1970-01-01 00:00:00. For 1970-01-02 00:01:00 this is 1 * 86400 + 60 = 86460. The
  // day count is 64-bit, so the product does not overflow for dates after 2038.
  instant = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
            hour * 3600 + minute * 60 + second;
  return true;
}

namespace {

// The readers of the record's members, one fact of the certificate each.

std::string readThumbprint(X509* cert) {
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1Length = 0;
  std::string thumbprint;
  if (X509_digest(cert, EVP_sha1(), sha1, &sha1Length)) hexUpperBytes(sha1, sha1Length, thumbprint);
  return thumbprint;
}

// Relies on entryShortName giving "CN" for the common name. A name without one gives "".
std::string commonName(const std::map<std::string, std::string>& attributes) {
  auto it = attributes.find("CN");
  return it == attributes.end() ? std::string() : it->second;
}

void readNames(X509* cert, CertificateInfo& info) {
  NameTexts issuer = readName(X509_get_issuer_name(cert));
  NameTexts subject = readName(X509_get_subject_name(cert));
  info.issuerName = issuer.forward;
  info.issuerRevDN = issuer.reversed;
  info.issuerAttributes = issuer.attributes;
  info.issuerAttributeCount = issuer.count;
  info.subjectName = subject.forward;
  info.subjectRevDN = subject.reversed;
  info.subjectAttributes = subject.attributes;
  info.subjectAttributeCount = subject.count;
  info.issuerCN = commonName(info.issuerAttributes);
  info.subjectCN = commonName(info.subjectAttributes);
}

void readSignatureAlgorithm(X509* cert, CertificateInfo& info) {
  info.signatureAlgorithmId = X509_get_signature_nid(cert);
  // The lookup gives null for a number the library has no name for, and a std::string must not be
  // assigned null.
  const char* longName = OBJ_nid2ln(info.signatureAlgorithmId);
  info.signatureAlgorithmName = longName ? longName : "";
}

void readKeyFacts(X509* cert, CertificateInfo& info) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // A public key that cannot be decoded leaves the algorithm empty and the size at -1, as does a
  // key type outside the cases below.
  if (!key) return;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: info.keyAlgorithm = "RSA"; info.keySize = EVP_PKEY_get_bits(key); break;
    case EVP_PKEY_DSA: info.keyAlgorithm = "DSA"; info.keySize = EVP_PKEY_get_bits(key); break;
    case EVP_PKEY_DH: info.keyAlgorithm = "DH"; info.keySize = EVP_PKEY_get_bits(key); break;
    case EVP_PKEY_EC: {
      info.keyAlgorithm = "ECC";
      info.keySize = ecGroupDegree(key);
      char group[80] = {0};
      size_t groupLength = 0;
      // The name is the one OpenSSL uses, such as prime256v1 for P-256. A curve without a name
      // leaves curveName empty.
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &groupLength)) {
        info.curveName.assign(group, groupLength);
      }
      break;
    }
    default: break;
  }
}

std::vector<std::string> readAlternativeNames(X509* cert) {
  std::vector<std::string> names;
  GeneralNamesPtr altNames(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
      freeGeneralNames);
  // Without the extension altNames is null and the list stays empty.
  for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames.get(), i);
    std::string text;
    if (generalNameText(name, text)) {
      // The address test applies only to names that carry no string. Four bytes mean IPv4; longer
      // addresses and the other name kinds are left out.
      names.push_back(text);
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.ip) == 4) {
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.ip);
      // Four numbers of up to three digits and three dots take 15 characters, plus the terminating
      // zero.
      char dotted[16];
      std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
      names.push_back(dotted);
    }
  }
  return names;
}

std::vector<std::string> readOcspAddresses(X509* cert) {
  std::vector<std::string> addresses;
  if (STACK_OF(OPENSSL_STRING)* ocsp = X509_get1_ocsp(cert)) {
    for (int i = 0; i < sk_OPENSSL_STRING_num(ocsp); ++i) {
      addresses.push_back(sk_OPENSSL_STRING_value(ocsp, i));
    }
    // X509_get1_ocsp hands over a stack of copied strings; this is OpenSSL's matching release for
    // both.
    X509_email_free(ocsp);
  }
  return addresses;
}

std::vector<std::string> readCrlDistributionPoints(X509* cert) {
  std::vector<std::string> addresses;
  auto* points = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  if (!points) return addresses;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT_NAME* name = sk_DIST_POINT_value(points, i)->distpoint;
    // The name is optional in a distribution point, which may give only a CRL issuer instead.
    if (!name) continue;
    // Type 0 is a full name, a list of general names. The other form is a name relative to the CRL
    // issuer, from which just the attribute values are taken.
    if (name->type == 0) {
      for (int j = 0; j < sk_GENERAL_NAME_num(name->name.fullname); ++j) {
        std::string text;
        if (generalNameText(sk_GENERAL_NAME_value(name->name.fullname, j), text)) {
          addresses.push_back(text);
        }
      }
    } else {
      for (int j = 0; j < sk_X509_NAME_ENTRY_num(name->name.relativename); ++j) {
        addresses.push_back(entryValue(sk_X509_NAME_ENTRY_value(name->name.relativename, j)));
      }
    }
  }
  CRL_DIST_POINTS_free(points);
  return addresses;
}

std::array<bool, 9> readKeyUsage(X509* cert) {
  std::array<bool, 9> flags{};
  if (auto* usage = static_cast<ASN1_BIT_STRING*>(
          X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr))) {
    // Bit numbers follow the X.509 order, the same as KeyUsageBit, so hasUsage can index the array
    // directly. Bits beyond the end of a short string read as 0, and a certificate without the
    // extension has every flag false.
    for (int bit = 0; bit < 9; ++bit) flags[bit] = ASN1_BIT_STRING_get_bit(usage, bit) != 0;
    ASN1_BIT_STRING_free(usage);
  }
  return flags;
}

// Personal or company ID: only the position of the attribute counts, not its type.
void readPersonOrCompanyId(X509* cert, CertificateInfo& info) {
  int extensionIndex = X509_get_ext_by_NID(cert, NID_subject_directory_attributes, -1);
  if (extensionIndex < 0) return;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, extensionIndex));
  Asn1TypeStackPtr attributes =
      decodeSequence(ASN1_STRING_get0_data(value), ASN1_STRING_length(value), false);
  int count = attributes ? sk_ASN1_TYPE_num(attributes.get()) : 0;
  // The number of directory attributes decides the kind. Two attributes mean a person, with the ID
  // in the second (index 1); four mean a company, with the ID in the third (index 2). A value that
  // does not decode counts as 0 and ends at the position check.
  bool natural = count <= 2;
  printLog(natural ? "判斷為***自然人憑證***" : "判斷為***工商憑證***");
  int position = natural ? 1 : 2;
  if (!attributes || position >= count) return;
  const unsigned char* der = nullptr;
  long length = 0;
  if (!constructedDer(sk_ASN1_TYPE_value(attributes.get(), position), V_ASN1_SEQUENCE, der, length)) {
    return;
  }
  Asn1TypeStackPtr attribute = decodeSequence(der, length, false);
  // An attribute is a SEQUENCE of its type and a SET of values, so index 1 is the SET. Here der
  // and length are reused for the inner piece, while attribute keeps the memory behind them alive.
  if (attribute && sk_ASN1_TYPE_num(attribute.get()) >= 2 &&
      constructedDer(sk_ASN1_TYPE_value(attribute.get(), 1), V_ASN1_SET, der, length)) {
    Asn1TypeStackPtr values = decodeSequence(der, length, true);
    if (values && sk_ASN1_TYPE_num(values.get()) >= 1) {
      (natural ? info.citizenID : info.companyID) = contentBytes(sk_ASN1_TYPE_value(values.get(), 0));
    }
  }
}

}  // namespace

CertificateInfo::CertificateInfo(X509* cert, std::string cardTypeLabel) : cardType(std::move(cardTypeLabel)) {
  // Without a certificate the record holds only the card type and the defaults.
  if (!cert) return;
  certificate = X509Ref(cert);
  thumbprint = readThumbprint(cert);
  // The encoded version counts from zero: a v3 certificate stores 2.
  version = static_cast<int>(X509_get_version(cert)) + 1;
  readNames(cert, *this);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  serialNumberHex = bignumText(serial, true);
  serialNumber = bignumText(serial, false);
  readSignatureAlgorithm(cert, *this);
  readKeyFacts(cert, *this);
  // The result is ignored on purpose of the defaults: a bound that cannot be read keeps an empty
  // text and instant 0.
  parseValidityTime(X509_get0_notBefore(cert), notBeforeText, notBefore);
  parseValidityTime(X509_get0_notAfter(cert), notAfterText, notAfter);
  alternativeNames = readAlternativeNames(cert);
  ocspAddresses = readOcspAddresses(cert);
  crlDistributionPoints = readCrlDistributionPoints(cert);
  keyUsage = readKeyUsage(cert);
  // X509_check_ca returns different non-zero values for different grounds, such as 1 for basic
  // constraints and 3 for a self-signed v1 certificate, so comparing with 1 would miss some
  // authorities.
  certificateAuthority = X509_check_ca(cert) != 0;
  readPersonOrCompanyId(cert, *this);
}

}  // namespace harbseal
