// Certificate fields: names, validity, extensions and the subject directory attributes.
#include "corvexia/Internal.h"
#include "util/OpenSslPtr.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <string>

using namespace corvexia;
using harbseal::BioPtr;
using harbseal::OpenSslPtr;

namespace {

using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;

// Dotted text of an OID, or false when it cannot be written.
bool oidText(const ASN1_OBJECT* oid, std::string& text) {
  // With no buffer, OBJ_obj2txt returns the length it needs, without the NUL. The final 1 forces
  // digits instead of a registered name.
  int n = OBJ_obj2txt(nullptr, 0, oid, 1);
  if (n <= 0) return false;
  text.assign(static_cast<size_t>(n) + 1, '\0');
  if (OBJ_obj2txt(&text[0], n + 1, oid, 1) != n) return false;
  text.resize(static_cast<size_t>(n));
  return true;
}

// Reads a DER tag (single-byte form) and length (short or long form) at `pos`, and
// checks that the content lies within `size`.
bool readDerHeader(const unsigned char* der, size_t size, size_t& pos, unsigned char& tag, size_t& length) {
  // On success pos stands on the first content byte, so a caller can read a nested header straight
  // after. On failure pos may already have moved and must not be used.
  if (pos + 2 > size) return false;
  tag = der[pos++];
  // Five set low bits announce a tag number in further bytes, which this reader does not follow.
  if ((tag & 0x1F) == 0x1F) return false;
  unsigned char first = der[pos++];
  if (first < 0x80) {
    length = first;
  } else {
    size_t bytes = first & 0x7F;
    // A count of 0 is the indefinite length, which DER forbids. At most four length bytes are
    // taken, so the value fits in 32 bits.
    if (bytes == 0 || bytes > 4 || pos + bytes > size) return false;
    length = 0;
    // Most significant byte first: 82 01 0A has two length bytes, giving 1 and then 1 * 256 + 10 =
    // 266.
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | der[pos++];
  }
  // Written as a subtraction because pos + length could wrap on a 32-bit size_t; pos is at most
  // size here, so size - pos cannot.
  return length <= size - pos;
}

// Removes RFC 2253 escapes: "\XX" (two hex digits) gives that byte, "\c" gives c.
std::string unescapeName(const char* text, size_t size) {
  // OpenSSL prints bytes outside ASCII as "\XX", so "\E5\8F\B0" becomes the three bytes of one
  // UTF-8 character. Separators lose their escapes as well: "A\, B" becomes "A, B", so the result
  // can no longer be split reliably at commas.
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // The hex form is tried first and needs both digits inside the text. The unsigned casts keep
    // bytes above 0x7F from reaching isxdigit as negative values, and the check means stoi cannot
    // throw.
    if (i + 2 < size && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text + i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (i + 1 < size) {
      out.push_back(text[i + 1]);
      i += 1;
    }
    // A backslash cut off at the end of the text is dropped.
  }
  return out;
}

// Prints the name into a memory BIO, unescapes it and copies it out. A missing or short buffer
// gets the needed size, NUL included, together with CORVEXIA_BUFFER_TOO_SMALL.
uint32_t nameText(const X509_NAME* name, int reverse, char* buf, uint32_t* len) {
  if (!len) return CORVEXIA_ARGUMENT_NULL;
  unsigned long flags = XN_FLAG_RFC2253;
  // The RFC 2253 flag set includes the reversed order, last component first. Clearing that bit
  // gives the order of the encoding, so a name stored as country then common name starts with the
  // country.
  if (!reverse) flags &= ~static_cast<unsigned long>(XN_FLAG_DN_REV);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return CORVEXIA_CERT_DECODE_FAILED;
  char* printed = nullptr;
  // The pointer leads into the BIO's own memory and the text has no NUL, so the returned length
  // must be used, and only while bio lives.
  long printedSize = BIO_get_mem_data(bio.get(), &printed);
  if (printedSize < 0) return CORVEXIA_CERT_DECODE_FAILED;
  // The cap counts characters still escaped: one three-byte UTF-8 character uses nine of the 1024.
  // Longer names are cut, possibly inside an escape.
  size_t used = static_cast<size_t>(printedSize) < 1024 ? static_cast<size_t>(printedSize) : 1024;
  std::string text = unescapeName(printed, used);
  // Here the stored length counts the terminating NUL.
  const size_t needed = text.size() + 1;
  if (!buf || *len < needed) {
    *len = static_cast<uint32_t>(needed);
    return CORVEXIA_BUFFER_TOO_SMALL;
  }
  // c_str() supplies the NUL that needed already counts.
  std::memcpy(buf, text.c_str(), needed);
  *len = static_cast<uint32_t>(needed);
  return CORVEXIA_OK;
}

// Parses an ASN1 time as written (no time-zone conversion), then lets mktime
// normalise the structure. Parsing stops at the first field that is not there.
void parseTime(const ASN1_TIME* time, struct tm* out) {
  // Fields that parsing does not reach stay zero, and nothing tells the caller where it stopped.
  std::memset(out, 0, sizeof *out);
  // A negative value leaves it to mktime to decide about daylight saving time.
  out->tm_isdst = -1;
  const char* s = time ? reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)) : nullptr;
  const size_t size = s ? static_cast<size_t>(ASN1_STRING_length(time)) : 0;
  size_t pos = 0;
  // Reads two digits and moves pos past them only when both are there; otherwise value and pos
  // stay as they were.
  auto twoDigits = [&](int& value) {
    if (pos + 2 > size || !std::isdigit(static_cast<unsigned char>(s[pos])) ||
        !std::isdigit(static_cast<unsigned char>(s[pos + 1])))
      return false;
    value = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
    pos += 2;
    return true;
  };
  int year = 0;
  int field = 0;
  // A single-pass loop, so that each break drops to the mktime call below with the fields set so
  // far.
  do {
    if (!s) break;
    if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
      if (!twoDigits(field)) break;
      // UTCTime has a two-digit year, and X.509 puts the split at 50: 49 means 2049 and 50 means
      // 1950.
      year = field < 50 ? 2000 + field : 1900 + field;
    } else {
      int low = 0;
      if (!twoDigits(field) || !twoDigits(low)) break;
      // GeneralizedTime has four digits, read as two pairs: "2051" gives 20 * 100 + 51.
      year = field * 100 + low;
    }
    out->tm_year = year - 1900;
    if (!twoDigits(field)) break;
    // struct tm counts months from 0 and, just above, years from 1900: December 2030 is stored as
    // 11 and 130.
    out->tm_mon = field - 1;
    if (!twoDigits(field)) break;
    out->tm_mday = field;
    if (!twoDigits(field)) break;
    out->tm_hour = field;
    if (!twoDigits(field)) break;
    out->tm_min = field;
    // Seconds may be missing; tm_sec then keeps its 0.
    if (twoDigits(field)) out->tm_sec = field;
    // A fraction of a second (GeneralizedTime) is ignored.
  } while (false);
  // Called for its effect on the structure, such as filling in the weekday and the day of the
  // year. Its return value is dropped, because it reads the fields as local time while certificate
  // times are in UTC.
  mktime(out);
}

// The text of a GeneralName that carries a string (URI, DNS name, e-mail address).
bool generalNameString(const GENERAL_NAME* name, std::string& text) {
  // A null name is expected: OpenSSL returns null for element 0 of an empty stack, and callers
  // pass that on unchecked.
  if (!name) return false;
  int type = 0;
  void* value = GENERAL_NAME_get0_value(name, &type);
  if (type != GEN_URI && type != GEN_DNS && type != GEN_EMAIL) return false;
  const ASN1_STRING* string = static_cast<const ASN1_STRING*>(value);
  if (!string) return false;
  // The three accepted kinds are all IA5String, so one cast serves them. The length comes from the
  // string itself, not from a NUL, and embedded zero bytes are kept.
  text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
              static_cast<size_t>(ASN1_STRING_length(string)));
  return true;
}

// Decodes an extension into its OpenSSL structure, owned by the returned pointer. It is empty when
// the extension is absent, occurs more than once or cannot be decoded, and the callers report all
// of these as CORVEXIA_FIELD_ABSENT.
template <typename T, void (*Free)(T*)>
OpenSslPtr<T, Free> extension(X509* cert, int nid) {
  return OpenSslPtr<T, Free>(static_cast<T*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr)));
}

// These three free the elements along with the stack; freeing only the stack would leak them. They
// are real functions because the owning pointer takes its deleter as a template argument.
void freeDistPoints(CRL_DIST_POINTS* points) { sk_DIST_POINT_pop_free(points, DIST_POINT_free); }
void freeInfoAccess(AUTHORITY_INFO_ACCESS* access) { sk_ACCESS_DESCRIPTION_pop_free(access, ACCESS_DESCRIPTION_free); }
void freePolicies(CERTIFICATEPOLICIES* policies) { sk_POLICYINFO_pop_free(policies, POLICYINFO_free); }

}  // namespace

uint32_t GetCertSerialNumber(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    // OpenSSL keeps the magnitude without the sign byte, so it is put back below: 8F 01 is
    // returned as 00 8F 01, while 7F stays one byte. A serial without content gives a single 00.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    std::string bytes;
    if (serial && ASN1_STRING_length(serial) > 0)
      bytes.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                   static_cast<size_t>(ASN1_STRING_length(serial)));
    // As in the DER content: a leading 0x00 keeps a set top bit from reading as a sign.
    if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    return copyBytes(bytes.data(), bytes.size(), buf, len);
  });
}

// A nonzero reverse lists the last component first. len is checked in nameText, and the name
// belongs to the certificate, so it is not freed.
uint32_t GetSubjectDN(X509* cert, int reverse, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert) return CORVEXIA_ARGUMENT_NULL;
    return nameText(X509_get_subject_name(cert), reverse, buf, len);
  });
}

uint32_t GetIssuerDN(X509* cert, int reverse, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert) return CORVEXIA_ARGUMENT_NULL;
    return nameText(X509_get_issuer_name(cert), reverse, buf, len);
  });
}

uint32_t GetNotAfter(X509* cert, struct tm* when) {
  if (!cert || !when) return CORVEXIA_ARGUMENT_NULL;
  parseTime(X509_get0_notAfter(cert), when);
  return CORVEXIA_OK;
}

uint32_t GetNotBefore(X509* cert, struct tm* when) {
  if (!cert || !when) return CORVEXIA_ARGUMENT_NULL;
  parseTime(X509_get0_notBefore(cert), when);
  return CORVEXIA_OK;
}

// Copies the content of the extension's OCTET STRING, which is itself DER: the caller still has to
// parse the inner tag and length. The other decoders here either start from these bytes or let
// OpenSSL decode them.
uint32_t GetExtensionDER(X509* cert, const char* oid, int* critical, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !oid || !len) return CORVEXIA_ARGUMENT_NULL;
    // The 1 accepts dotted digits only, not names such as "subjectAltName".
    ObjectPtr object(OBJ_txt2obj(oid, 1));
    if (!object) return CORVEXIA_OID_NOT_PARSABLE;
    // Starting at -1 searches from the first extension, so the first match is used.
    int index = X509_get_ext_by_OBJ(cert, object.get(), -1);
    if (index < 0) return CORVEXIA_FIELD_ABSENT;
    X509_EXTENSION* ext = X509_get_ext(cert, index);
    // Set before the copy, so a caller asking only for the size still learns the flag.
    if (critical) *critical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    return copyBytes(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)), buf, len);
  });
}

// Returns the bare content of the first name, whatever its kind. The tag is dropped, so the caller
// is not told whether it was an e-mail address, a DNS name or something else.
uint32_t GetSubjectAltName(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    unsigned char der[256];
    // The extension is read into a fixed buffer; one over 256 bytes ends with the error of
    // GetExtensionDER.
    uint32_t derLength = sizeof der;
    if (uint32_t rc = GetExtensionDER(cert, "2.5.29.17", nullptr, der, &derLength)) return rc;
    // The content of the first GeneralName inside the GeneralNames SEQUENCE.
    size_t pos = 0;
    unsigned char tag = 0;
    size_t length = 0;
    // For 30 0B 81 09 and nine more bytes, this read gives length 11 and pos 2, so the sequence
    // ends at 13. The next gives tag 81, length 9 and pos 4, and those nine bytes are the result.
    if (!readDerHeader(der, derLength, pos, tag, length) || tag != 0x30) return CORVEXIA_CERT_DECODE_FAILED;
    const size_t sequenceEnd = pos + length;
    // Bounded by the sequence's end, not the buffer's, so a name cannot reach into bytes behind
    // the sequence. An empty sequence fails here.
    if (!readDerHeader(der, sequenceEnd, pos, tag, length)) return CORVEXIA_CERT_DECODE_FAILED;
    return copyBytes(der + pos, length, buf, len);
  });
}

// index counts from 0, so a caller can go through the points until CORVEXIA_FIELD_INDEX_RANGE
// comes back. Of each point only the first name is looked at.
uint32_t GetCRLDistributionPoint(X509* cert, uint32_t index, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    auto points = extension<CRL_DIST_POINTS, freeDistPoints>(cert, NID_crl_distribution_points);
    if (!points) return CORVEXIA_FIELD_ABSENT;
    if (index >= static_cast<uint32_t>(sk_DIST_POINT_num(points.get()))) return CORVEXIA_FIELD_INDEX_RANGE;
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), static_cast<int>(index));
    // Type 0 is a full name. The other form is relative to the CRL issuer's name and holds no
    // address to return.
    if (!point->distpoint || point->distpoint->type != 0 || !point->distpoint->name.fullname)
      return CORVEXIA_CERT_DECODE_FAILED;
    std::string text;
    if (!generalNameString(sk_GENERAL_NAME_value(point->distpoint->name.fullname, 0), text))
      return CORVEXIA_CERT_DECODE_FAILED;
    return copyText(text.data(), text.size(), buf, len);
  });
}

uint32_t GetCertAuthorityKeyIdentifier(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    auto aki = extension<AUTHORITY_KEYID, AUTHORITY_KEYID_free>(cert, NID_authority_key_identifier);
    // The key identifier is optional inside the extension: one that names only the issuer and
    // serial number counts as absent.
    if (!aki || !aki->keyid) return CORVEXIA_FIELD_ABSENT;
    return copyBytes(ASN1_STRING_get0_data(aki->keyid), static_cast<size_t>(ASN1_STRING_length(aki->keyid)), buf,
                     len);
  });
}

uint32_t GetSubjectKeyIdentifier(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    auto ski = extension<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>(cert, NID_subject_key_identifier);
    if (!ski) return CORVEXIA_FIELD_ABSENT;
    // The decoded identifier itself, without the 04 tag and length that GetExtensionDER would
    // leave in front.
    return copyBytes(ASN1_STRING_get0_data(ski.get()), static_cast<size_t>(ASN1_STRING_length(ski.get())), buf, len);
  });
}

// Returns the bytes of the BIT STRING without its count of unused bits. The first usage,
// digitalSignature, is the top bit of the first byte.
uint32_t GetKeyUsage(X509* cert, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    auto usage = extension<ASN1_BIT_STRING, ASN1_BIT_STRING_free>(cert, NID_key_usage);
    if (!usage) return CORVEXIA_FIELD_ABSENT;
    return copyBytes(ASN1_STRING_get0_data(usage.get()), static_cast<size_t>(ASN1_STRING_length(usage.get())), buf,
                     len);
  });
}

namespace {

// The first key-usage byte, 0 when there is no key usage.
unsigned char firstKeyUsageByte(X509* cert) {
  unsigned char bytes[8] = {};
  uint32_t length = sizeof bytes;
  // Every failure also gives 0, so a certificate without key usage, or a null one, answers no to
  // both questions below.
  if (!cert || GetKeyUsage(cert, bytes, &length) != CORVEXIA_OK || length == 0) return 0;
  return bytes[0];
}

}  // namespace

// Returns 1 or 0 as an answer, not a library code. 0x80 is digitalSignature; nonRepudiation alone,
// 0x40, does not count.
uint32_t IsKeyUsageSignature(X509* cert) {
  return guarded([&]() -> uint32_t { return (firstKeyUsageByte(cert) & 0x80) ? 1u : 0u; });
}

// Either keyEncipherment (0x20) or dataEncipherment (0x10) is enough. A first byte of 0xA0 answers
// 1 both here and for signatures, 0xC0 only for signatures.
uint32_t IsKeyUsageEncipherment(X509* cert) {
  return guarded([&]() -> uint32_t { return (firstKeyUsageByte(cert) & 0x30) ? 1u : 0u; });
}

uint32_t GetAuthorityInfoAccess(X509* cert, const char* methodOid, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !methodOid || !len) return CORVEXIA_ARGUMENT_NULL;
    ObjectPtr method(OBJ_txt2obj(methodOid, 1));
    if (!method) return CORVEXIA_OID_NOT_PARSABLE;
    auto access = extension<AUTHORITY_INFO_ACCESS, freeInfoAccess>(cert, NID_info_access);
    if (!access) return CORVEXIA_FIELD_ABSENT;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
      const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
      std::string text;
      // Both tests must hold: an entry with the right method but a location that is not a string,
      // such as a directory name, is passed over and the search goes on.
      if (OBJ_cmp(description->method, method.get()) == 0 && generalNameString(description->location, text))
        return copyText(text.data(), text.size(), buf, len);
    }
    return CORVEXIA_FIELD_ABSENT;
  });
}

uint32_t GetCAIssuers(X509* cert, char* buf, uint32_t* len) {
  // The access method for the issuer's certificates; the one used by GetOCSP below ends in .1
  // instead.
  return GetAuthorityInfoAccess(cert, "1.3.6.1.5.5.7.48.2", buf, len);
}

uint32_t GetOCSP(X509* cert, char* buf, uint32_t* len) {
  return GetAuthorityInfoAccess(cert, "1.3.6.1.5.5.7.48.1", buf, len);
}

// Reports the first policy only; any others are not visible to the caller.
uint32_t GetCertPolicyOID(X509* cert, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    auto policies = extension<CERTIFICATEPOLICIES, freePolicies>(cert, NID_certificate_policies);
    if (!policies) return CORVEXIA_FIELD_ABSENT;
    if (sk_POLICYINFO_num(policies.get()) <= 0) return CORVEXIA_NO_POLICY;
    std::string text;
    if (!oidText(sk_POLICYINFO_value(policies.get(), 0)->policyid, text)) return CORVEXIA_OID_NOT_WRITABLE;
    // This copy insists on room for the NUL, so on success the text is always terminated, unlike
    // the addresses returned through copyText.
    return copyTextWithNul(text.data(), text.size(), buf, len);
  });
}

// Finds the attribute by OID and returns its first value in a form that depends on the value's
// ASN.1 type. A null buf only asks whether a readable value is there: the answer is OK and *len is
// not set.
uint32_t GetSubjectDirectoryAttribute(X509* cert, const char* attributeOid, unsigned char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !attributeOid) return CORVEXIA_ARGUMENT_NULL;
    ObjectPtr wanted(OBJ_txt2obj(attributeOid, 1));
    if (!wanted) return CORVEXIA_OID_NOT_PARSABLE;
    unsigned char der[1000];
    // The whole extension must fit in 1000 bytes; otherwise GetExtensionDER's error is returned.
    uint32_t derLength = sizeof der;
    if (uint32_t rc = GetExtensionDER(cert, "2.5.29.9", nullptr, der, &derLength)) return rc;

    // SEQUENCE OF Attribute { type OID, values SET OF ANY }
    size_t pos = 0;
    unsigned char tag = 0;
    size_t length = 0;
    if (!readDerHeader(der, derLength, pos, tag, length) || tag != 0x30) return CORVEXIA_CERT_DECODE_FAILED;
    const unsigned char* p = der + pos;
    const unsigned char* end = p + length;
    OpenSslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> found;
    while (p < end) {
      // d2i moves p past the attribute it read, which is what advances the loop, and end - p keeps
      // it inside the sequence.
      OpenSslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free> attribute(d2i_X509_ATTRIBUTE(nullptr, &p, end - p));
      if (!attribute) return CORVEXIA_CERT_DECODE_FAILED;
      if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute.get()), wanted.get()) == 0) {
        // Ownership moves out of the loop because value below points into the attribute. With
        // duplicate attributes the first one wins.
        found = std::move(attribute);
        break;
      }
    }
    if (!found) return CORVEXIA_FIELD_ABSENT;
    // The values form a set, but only its first member is used; an empty set gives null and counts
    // as absent.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(found.get(), 0);
    if (!value) return CORVEXIA_FIELD_ABSENT;

    switch (value->type) {
      case V_ASN1_INTEGER: {
        // Four bytes, least significant first, from the DER content bytes: two's
        // complement with any leading sign byte (OpenSSL keeps only the magnitude, which
        // would turn -1 into 1 and drop the 0x00 in front of a set top bit).
        unsigned char* encoded = nullptr;
        const int encodedLength = i2d_ASN1_INTEGER(value->value.integer, &encoded);
        if (encodedLength <= 0) return CORVEXIA_CERT_DECODE_FAILED;
        // i2d allocated the buffer, and this owner frees it on every return below; content points
        // into it.
        harbseal::OpenSslMemPtr<unsigned char> encodedOwner(encoded);
        size_t contentStart = 0;
        size_t contentLength = 0;
        unsigned char integerTag = 0;
        if (!readDerHeader(encoded, static_cast<size_t>(encodedLength), contentStart, integerTag, contentLength))
          return CORVEXIA_CERT_DECODE_FAILED;
        const unsigned char* content = encoded + contentStart;
        // At least four bytes are asked for, however short the integer is.
        const size_t needed = contentLength > 4 ? contentLength : 4;
        if (!buf) return CORVEXIA_OK;
        if (!len) return CORVEXIA_ARGUMENT_NULL;
        if (*len < needed) {
          *len = static_cast<uint32_t>(needed);
          return CORVEXIA_BUFFER_TOO_SMALL;
        }
        // Zeroing first pads short values: 1000 has the content 03 E8 and comes out as E8 03 00
        // 00.
        std::memset(buf, 0, needed);
        for (size_t i = 0; i < contentLength; ++i) buf[i] = content[contentLength - 1 - i];
        *len = 4;
        return CORVEXIA_OK;
      }
      case V_ASN1_OCTET_STRING:
      case V_ASN1_UTF8STRING:
      case V_ASN1_PRINTABLESTRING: {
        // The three types share one structure, so the bytes are copied without conversion. An
        // OCTET STRING may contain zero bytes, so callers should go by *len and not by a NUL.
        const ASN1_STRING* string = value->value.asn1_string;
        if (!buf) return CORVEXIA_OK;
        return copyText(ASN1_STRING_get0_data(string), static_cast<size_t>(ASN1_STRING_length(string)),
                        reinterpret_cast<char*>(buf), len);
      }
      case V_ASN1_OBJECT: {
        std::string text;
        if (!oidText(value->value.object, text)) return CORVEXIA_OID_NOT_WRITABLE;
        if (!buf) return CORVEXIA_OK;
        return copyText(text.data(), text.size(), reinterpret_cast<char*>(buf), len);
      }
      default:
        // Other types are refused, not handed over raw, since the caller could not tell how to
        // read them.
        return CORVEXIA_VALUE_TYPE_UNSUPPORTED;
    }
  });
}

// The MOICA subject directory attributes.
uint32_t GetSubjectTypeOID(X509* cert, unsigned char* buf, uint32_t* len) {
  // This and the wrappers below fix only the OID. The form of the result follows the type found in
  // the certificate: four bytes for an INTEGER, text or raw bytes for strings, dotted digits for
  // an OID.
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.1", buf, len);
}
uint32_t GetSubjectHolderRank(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.2", buf, len);
}
uint32_t GetTailOfCitizenID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.51", buf, len);
}
uint32_t GetUniformOrganizationID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.101", buf, len);
}
uint32_t GetEntityOID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.102", buf, len);
}
uint32_t GetGroupID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.200", buf, len);
}
uint32_t GetCertTypeID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.201", buf, len);
}
uint32_t GetUID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.202", buf, len);
}
uint32_t GetCardID(X509* cert, unsigned char* buf, uint32_t* len) {
  return GetSubjectDirectoryAttribute(cert, "2.16.886.1.100.2.204", buf, len);
}

// Checks only that issuer's key made the signature on cert. Names, validity dates and the issuer's
// right to sign are not looked at.
uint32_t VerifyCert(X509* cert, X509* issuer) {
  return guarded([&]() -> uint32_t {
    if (!cert || !issuer) return CORVEXIA_ARGUMENT_NULL;
    // OpenSSL 3 loads its algorithms on demand, so there is nothing to register
    // before the check or to remove after it.
    int result = X509_verify(cert, X509_get0_pubkey(issuer));
    if (result == 1) return CORVEXIA_OK;
    if (result == 0) return CORVEXIA_CERT_SIGNATURE_INVALID;
    // A negative result is an error in the check itself. Converted to unsigned, -1 becomes
    // 4294967295, which is still not OK.
    return static_cast<uint32_t>(result);
  });
}

// The key comes with its own reference, so the caller must free it, and it may outlive the
// certificate. A key that cannot be decoded shows as a null *key, not in the return code.
uint32_t GetCertPublicKey(X509* cert, EVP_PKEY** key) {
  if (!cert || !key) return CORVEXIA_ARGUMENT_NULL;
  *key = X509_get_pubkey(cert);
  return CORVEXIA_OK;
}

uint32_t GetCertSignatureAlgorithm(X509* cert, char* buf, uint32_t* len) {
  return guarded([&]() -> uint32_t {
    if (!cert || !len) return CORVEXIA_ARGUMENT_NULL;
    const X509_ALGOR* algorithm = nullptr;
    // The algorithm and its OID are borrowed from the certificate, so neither is freed. SHA-256
    // with RSA, for example, reads "1.2.840.113549.1.1.11".
    X509_get0_signature(nullptr, &algorithm, cert);
    const ASN1_OBJECT* oid = nullptr;
    if (algorithm) X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    std::string text;
    if (!oid || !oidText(oid, text)) return CORVEXIA_OID_NOT_WRITABLE;
    return copyTextWithNul(text.data(), text.size(), buf, len);
  });
}
