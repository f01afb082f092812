#include "platform/LocalhostIdentity.h"

#include "platform/AtomicFile.h"
#include "platform/FileChangeLock.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <vector>

#include "util/OpenSslPtr.h"

namespace harbseal {
namespace {

std::string folderOf(const std::string& path) { return Poco::Path(path).parent().toString(); }

std::string pemText(const std::string& path, const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write " + path);
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &bytes);
  if (length < 0) throw std::runtime_error("cannot write " + path);
  return std::string(bytes, static_cast<size_t>(length));
}

// Writes the PEM text through a temporary file in the same folder and a rename, so
// that a crash never leaves a half-written file.
void writePemFile(const std::string& path, mode_t mode, const std::function<int(BIO*)>& write) {
  if (!makePrivateFolders(folderOf(path)) || !writeFileAtomically(path, pemText(path, write), mode))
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

  // Every file is written in full beside its target before the first rename, and
  // the private key takes its name last: a process killed before that leaves no key
  // file, so the next start makes the identity again, and a key file on disk always
  // comes with the certificate written with it.
  struct Pending {
    std::string path;
    std::string temporary;
  };
  std::vector<Pending> pending;
  auto stage = [&](const std::string& path, unsigned mode, const std::function<int(BIO*)>& write) {
    if (!makePrivateFolders(folderOf(path))) throw std::runtime_error("cannot create the folder of " + path);
    const std::string temporary = writeTemporary(path, pemText(path, write), mode);
    if (temporary.empty()) {
      for (const Pending& written : pending) ::unlink(written.temporary.c_str());
      throw std::runtime_error("cannot write " + path);
    }
    pending.push_back({path, temporary});
  };
  stage(files.authority, 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
  stage(files.certificate, 0644, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  stage(files.publicKey, 0644, [&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
  stage(files.privateKey, 0600, [&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  for (size_t i = 0; i < pending.size(); ++i) {
    if (::rename(pending[i].temporary.c_str(), pending[i].path.c_str()) != 0) {
      for (size_t j = i; j < pending.size(); ++j) ::unlink(pending[j].temporary.c_str());
      throw std::runtime_error("cannot write " + pending[i].path);
    }
    syncFolderOf(pending[i].path);
  }
}

std::string certificateToTrust(const LocalhostIdentityFiles& files) {
  return Poco::File(files.authority).exists() ? files.authority : files.certificate;
}

namespace {

// A name beside `path` that no file has yet: PATH.replaced-<UTC time>, numbered when
// that is taken.
std::string asideName(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".replaced-" + stamp;
  std::string name = base;
  struct stat status {};
  for (int n = 2; ::lstat(name.c_str(), &status) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Refuses every passphrase prompt: the agent runs without a terminal to ask at.
int noPassphrase(char*, int, int, void*) { return 0; }

std::string firstUnusableReason(const LocalhostIdentityFiles& files) {
  BioPtr certIn(BIO_new_file(files.certificate.c_str(), "r"));
  if (!certIn) return "cannot read the certificate " + files.certificate + ": " + std::strerror(errno);
  X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!cert) return "the certificate " + files.certificate + " holds no PEM certificate";
  BioPtr keyIn(BIO_new_file(files.privateKey.c_str(), "r"));
  if (!keyIn) return "cannot read the private key " + files.privateKey + ": " + std::strerror(errno);
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr));
  if (!key) return "the private key " + files.privateKey + " holds no unencrypted PEM private key";
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return "the private key " + files.privateKey + " does not belong to the certificate " + files.certificate;
  return "";
}

// Why the identity on disk cannot serve, or "" when its key and certificate belong
// together. The failures read leave nothing in OpenSSL's error queue.
std::string unusableReason(const LocalhostIdentityFiles& files) {
  std::string reason = firstUnusableReason(files);
  ERR_clear_error();
  return reason;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

IdentityCheck ensureLocalhostIdentity(const LocalhostIdentityFiles& files) {
  IdentityCheck check;
  // Two agents (or an agent and --install-trust) starting at once on a user without an
  // identity: the second waits here, then finds and uses the first one's.
  if (!makePrivateFolders(folderOf(files.privateKey)))
    throw std::runtime_error("cannot create the folder of " + files.privateKey);
  FileChangeLock lock(files.privateKey);
  // The key file is written last: without it there is no identity yet (or only the
  // first files of one whose making was cut short), and whatever is there is made anew.
  if (!exists(files.privateKey)) {
    generateLocalhostIdentity(files);
    check.generated = true;
    return check;
  }
  check.replacedBecause = exists(files.certificate) ? unusableReason(files)
                                                     : "the certificate " + files.certificate + " is missing";
  if (!check.replacedBecause.empty()) {
    // Nothing of the old identity is deleted: the user may still want to look at it.
    for (const std::string& path : {files.certificate, files.privateKey, files.publicKey, files.authority}) {
      if (!exists(path)) continue;
      const std::string aside = asideName(path);
      if (::rename(path.c_str(), aside.c_str()) != 0)
        throw std::runtime_error("cannot move " + path + " aside: " + std::strerror(errno));
      check.keptAside.push_back(aside);
    }
    generateLocalhostIdentity(files);
    check.generated = true;
    return check;
  }
  if (!exists(files.publicKey)) {
    BioPtr in(BIO_new_file(files.certificate.c_str(), "r"));
    X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (!publicKey) throw std::runtime_error("cannot read the certificate " + files.certificate);
    writePemFile(files.publicKey, 0644, [&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, publicKey); });
  }
  return check;
}

std::vector<std::string> replacementLines(const IdentityCheck& check, const LocalhostIdentityFiles& files) {
  if (check.replacedBecause.empty()) return {};
  std::vector<std::string> lines = {"The TLS identity could not be used: " + check.replacedBecause + "."};
  for (const std::string& aside : check.keptAside) lines.push_back("  kept the old file as " + aside);
  lines.push_back("Made a new TLS identity: browsers that trusted the old one must be made to trust the new " +
                  certificateToTrust(files) + " (harbseal --install-trust does it)");
  return lines;
}

}  // namespace harbseal
