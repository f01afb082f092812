#pragma once
// Certificates, keys and PKCS#12 files made at test time with OpenSSL, so that no key
// is ever stored with the tests.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/CryptoInit.h"
#include "util/OpenSslPtr.h"

namespace testpki {

using harbseal::EvpPkeyPtr;
using harbseal::X509Ptr;
using harbseal::X509StackPtr;

struct CertSpec {
  // Subject attributes in stored order: short name and UTF-8 value.
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "Test"}};
  // Serial number in hexadecimal ("0" allowed).
  std::string serialHex = "01";
  // Validity bounds as ASN.1 time texts ("YYMMDDHHMMSSZ" is UTCTime,
  // "YYYYMMDDHHMMSSZ" GeneralizedTime); empty = now - 1 day / now + 365 days.
  std::string notBefore;
  std::string notAfter;
  // Key-usage value for the extension ("digitalSignature, dataEncipherment"); empty =
  // no extension at all.
  std::string keyUsage = "digitalSignature";
  bool ca = false;
  // Number of attributes of a subject directory attributes extension (0 = none). The
  // attribute at position i carries the value "ID<i>".
  int directoryAttributes = 0;
  // Further extensions in OpenSSL configuration form: {"subjectAltName", "email:a@b"}.
  std::vector<std::pair<std::string, std::string>> extensions;
  const EVP_MD* digest = EVP_sha256();
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

inline EvpPkeyPtr makeRsaKey(int bits = 2048) {
  harbseal::initCryptoLibrary();
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  check(key != nullptr, "RSA key");
  return key;
}

inline EvpPkeyPtr makeEcKey(const char* curve = "prime256v1") {
  EvpPkeyPtr key(EVP_EC_gen(curve));
  check(key != nullptr, "EC key");
  return key;
}

// DER of a short element (content shorter than 128 bytes is enough here).
inline std::string derElement(unsigned char tag, const std::string& content) {
  check(content.size() < 128, "DER element too long");
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(content.size()) + content;
}

inline std::string directoryAttributesDer(int count) {
  std::string attributes;
  for (int i = 0; i < count; ++i) {
    // Types 2.5.4.(60+i) are unassigned; the reader looks at positions only.
    std::string oid = derElement(0x06, std::string("\x55\x04", 2) + static_cast<char>(60 + i));
    std::string value = derElement(0x13, "ID" + std::to_string(i));
    attributes += derElement(0x30, oid + derElement(0x31, value));
  }
  return derElement(0x30, attributes);
}

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline void setTime(ASN1_TIME* target, const std::string& text, long defaultOffset) {
  if (text.empty()) {
    check(X509_gmtime_adj(target, defaultOffset) != nullptr, "time");
  } else {
    check(ASN1_TIME_set_string(target, text.c_str()) == 1, "time text");
  }
}

// Issues a certificate for `key`; self-signed when `issuer` is null.
inline X509Ptr makeCert(const CertSpec& profile, EVP_PKEY* key, X509* issuer = nullptr,
                        EVP_PKEY* issuerKey = nullptr) {
  harbseal::initCryptoLibrary();
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = nullptr;
  check(BN_hex2bn(&serial, profile.serialHex.c_str()) > 0, "serial");
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : profile.subject) {
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "name entry");
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  setTime(X509_getm_notBefore(cert.get()), profile.notBefore, -86400);
  setTime(X509_getm_notAfter(cert.get()), profile.notAfter, 365L * 86400);
  X509_set_pubkey(cert.get(), key);
  X509* issuerCert = issuer ? issuer : cert.get();
  if (profile.ca) addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
  if (!profile.keyUsage.empty()) addExtension(cert.get(), issuerCert, NID_key_usage, profile.keyUsage);
  addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
  for (const auto& [field, value] : profile.extensions) {
    addExtension(cert.get(), issuerCert, OBJ_txt2nid(field.c_str()), value);
  }
  if (profile.directoryAttributes > 0) {
    std::string der = directoryAttributesDer(profile.directoryAttributes);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
    X509_EXTENSION* ext =
        X509_EXTENSION_create_by_NID(nullptr, NID_subject_directory_attributes, 0, octets);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(octets);
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, profile.digest) > 0, "sign");
  return cert;
}

inline X509StackPtr stackOf(std::initializer_list<X509*> certs) {
  X509StackPtr stack(sk_X509_new_null());
  for (X509* cert : certs) {
    X509_up_ref(cert);
    sk_X509_push(stack.get(), cert);
  }
  return stack;
}

// Writes a PKCS#12 file with the library's current defaults.
inline void writePkcs12(const std::string& path, const std::string& password, EVP_PKEY* key,
                        X509* cert, std::initializer_list<X509*> cas = {}) {
  X509StackPtr caStack = stackOf(cas);
  harbseal::Pkcs12Ptr p12(PKCS12_create(password.c_str(), "test", key, cert, caStack.get(), 0, 0,
                                        0, 0, 0));
  check(p12 != nullptr, "PKCS12_create");
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open for writing");
  i2d_PKCS12_fp(file, p12.get());
  std::fclose(file);
}

inline void writePem(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open pem");
  PEM_write_X509(file, cert);
  std::fclose(file);
}

inline void writeKeyPem(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open key pem");
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

// Writes the file the older way, as most existing user files are: openssl pkcs12
// -export -legacy (RC2-40 certificate bag, 3DES key bag, SHA-1 MAC).
inline void writeLegacyPkcs12(const std::filesystem::path& path, const std::string& password,
                              EVP_PKEY* key, X509* cert) {
  std::string keyPem = path.string() + ".key.pem";
  std::string certPem = path.string() + ".crt.pem";
  writeKeyPem(keyPem, key);
  writePem(certPem, cert);
  std::string command = "openssl pkcs12 -export -legacy -in '" + certPem + "' -inkey '" + keyPem +
                        "' -out '" + path.string() + "' -passout pass:" + password;
  int status = std::system(command.c_str());
  std::filesystem::remove(keyPem);
  std::filesystem::remove(certPem);
  check(status == 0, "openssl pkcs12 -export -legacy");
}

// A fresh temporary folder, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harbseal-test-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path.string(); }
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testpki
