#include "platform/LocalhostIdentity.h"

#include "platform/AtomicFile.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ec.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "util/OpenSslPtr.h"

namespace harbseal {
namespace {

// Writes the PEM text through a temporary file in the same folder and a rename, so
// that a crash never leaves a half-written key or certificate.
void writePemFile(const std::string& path, mode_t mode, const std::function<int(BIO*)>& write) {
  Poco::File(Poco::Path(path).parent()).createDirectories();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write " + path);
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &bytes);
  if (length < 0 || !writeFileAtomically(path, std::string(bytes, static_cast<size_t>(length)), mode))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string userConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/harbseal/";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.config/harbseal/";
}

LocalhostIdentityFiles defaultLocalhostIdentityFiles() {
  std::string folder = userConfigFolder();
  return {folder + "localhost.crt.pem", folder + "localhost.pub.pem", folder + "localhost.key.pem",
          folder + "localhost-ca.crt.pem"};
}

LocalhostIdentityFiles localhostIdentityFiles(const Poco::Util::AbstractConfiguration& config) {
  LocalhostIdentityFiles files = defaultLocalhostIdentityFiles();
  return {config.getString("WebSocketServer.fallbackCertificate", files.certificate),
          config.getString("WebSocketServer.fallbackPublicKey", files.publicKey),
          config.getString("WebSocketServer.fallbackPrivateKey", files.privateKey),
          config.getString("WebSocketServer.fallbackAuthority", files.authority)};
}

namespace {

EvpPkeyPtr newP256Key() {
  // ECDSA P-256: every browser accepts it, and a handshake signs several times
  // faster than with RSA 2048.
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot generate an EC key");
  return key;
}

// A version 3 certificate with a random serial number, valid from an hour ago for 100
// years of 365.25 days, for `key`, subject "O=Harbseal, CN=<commonName>".
X509Ptr newCertificate(EVP_PKEY* key, const char* commonName) {
  X509Ptr cert(X509_new());
  if (!cert) throw std::runtime_error("cannot make a certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw std::runtime_error("no random serial number");
  serial[0] &= 0x7F;
  BignumPtr serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  ASN1_TIME_adj(X509_getm_notAfter(cert.get()), time(nullptr), 36525, 0);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Harbseal"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1))
    throw std::runtime_error("cannot add a certificate extension");
}

}  // namespace

void generateLocalhostIdentity(const LocalhostIdentityFiles& files) {
  // The authority the user trusts. Its name constraints let it vouch for localhost
  // and 127.0.0.1 only, and its private key is dropped as soon as it has signed the
  // site certificate: nothing on disk can issue a certificate that the user's
  // browser would take for any other site.
  EvpPkeyPtr authorityKey = newP256Key();
  X509Ptr authority = newCertificate(authorityKey.get(), "Harbseal local authority");
  X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(authority.get(), authority.get(), NID_name_constraints,
               "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255");
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(authority.get(), authorityKey.get(), EVP_sha256()))
    throw std::runtime_error("cannot sign the local authority certificate");

  // The site certificate the server presents. Browsers refuse a certificate that is
  // its own authority (CA flag) as a site's certificate (Firefox:
  // MOZILLA_PKIX_ERROR_CA_CERT_USED_AS_END_ENTITY), and refuse a self-issued one
  // without the flag when it is trusted as an authority (Chromium), so the site
  // certificate and the trusted authority are two certificates.
  EvpPkeyPtr key = newP256Key();
  X509Ptr cert = newCertificate(key.get(), "localhost");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(authority.get()));
  addExtension(cert.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  // No keyEncipherment: an EC key signs its handshakes and encrypts nothing.
  addExtension(cert.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), authority.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  addExtension(cert.get(), authority.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExtension(cert.get(), authority.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert.get(), authorityKey.get(), EVP_sha256()))
    throw std::runtime_error("cannot sign the localhost certificate");
  authorityKey.reset();

  writePemFile(files.privateKey, 0600, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  writePemFile(files.publicKey, 0644, [&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
  writePemFile(files.authority, 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
  writePemFile(files.certificate, 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string certificateToTrust(const LocalhostIdentityFiles& files) {
  return Poco::File(files.authority).exists() ? files.authority : files.certificate;
}

bool ensureLocalhostIdentity(const LocalhostIdentityFiles& files) {
  bool haveCert = Poco::File(files.certificate).exists();
  bool haveKey = Poco::File(files.privateKey).exists();
  if (!haveCert || !haveKey) {
    generateLocalhostIdentity(files);
    return true;
  }
  if (!Poco::File(files.publicKey).exists()) {
    BioPtr in(BIO_new_file(files.certificate.c_str(), "r"));
    X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (!publicKey) throw std::runtime_error("cannot read the certificate " + files.certificate);
    writePemFile(files.publicKey, 0644, [&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, publicKey); });
  }
  return false;
}

}  // namespace harbseal
