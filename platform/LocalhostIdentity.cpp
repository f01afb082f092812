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

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1))
    throw std::runtime_error("cannot add a certificate extension");
}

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

LocalhostIdentityFiles localhostIdentityFiles(const Poco::Util::AbstractConfiguration& config) {
  std::string folder = userConfigFolder();
  return {config.getString("WebSocketServer.fallbackCertificate", folder + "localhost.crt.pem"),
          config.getString("WebSocketServer.fallbackPublicKey", folder + "localhost.pub.pem"),
          config.getString("WebSocketServer.fallbackPrivateKey", folder + "localhost.key.pem")};
}

void generateLocalhostIdentity(const LocalhostIdentityFiles& files) {
  // ECDSA P-256: every browser accepts it, and a handshake signs several times
  // faster than with RSA 2048.
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot generate an EC key");

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BignumPtr serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  // 100 years of 365.25 days.
  ASN1_TIME_adj(X509_getm_notAfter(cert.get()), time(nullptr), 36525, 0);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Harbseal"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // No keyEncipherment: an EC key signs its handshakes and encrypts nothing.
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
    throw std::runtime_error("cannot sign the localhost certificate");

  writePemFile(files.privateKey, 0600, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  writePemFile(files.publicKey, 0644, [&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
  writePemFile(files.certificate, 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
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
