#include "app/TlsContext.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/File.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/KeyConsoleHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "platform/LocalhostIdentity.h"
#include "platform/TrustedFile.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// TLS 1.2 suites with forward secrecy (ECDHE) and authenticated encryption (AES-GCM,
// ChaCha20-Poly1305) only; every TLS 1.3 suite is of that kind already.
const char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

Poco::Net::Context::Ptr makeContext(const std::string& keyAndCertFile) {
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::SERVER_USE, keyAndCertFile, keyAndCertFile, "",
                             Poco::Net::Context::VERIFY_NONE, 9, false, kCipherList);
  if (SSL_CTX_set_min_proto_version(context->sslContext(), TLS1_2_VERSION) != 1)
    throw std::runtime_error("cannot limit TLS to version 1.2 and later");
  // The TLS 1.3 suites in the order of the TLS 1.2 list above: AES-128-GCM first, as
  // browsers offer it (OpenSSL's own order starts with AES-256-GCM and SHA-384).
  if (SSL_CTX_set_ciphersuites(context->sslContext(), kTls13Suites) != 1)
    throw std::runtime_error("cannot set the TLS 1.3 cipher suites");
  context->preferServerCiphers();
  // Decrypted records (requests with PINs among them) are wiped once read.
  SSL_CTX_set_options(context->sslContext(), SSL_OP_CLEANSE_PLAINTEXT);
  return context;
}

std::string absolute(const std::string& path) { return Poco::Path(path).absolute().toString(); }

// An identity file that another user could have planted or changed is skipped: its
// key would let that user read and forge the agent's traffic.
bool usableIdentityFile(const std::string& path) {
  if (!Poco::File(path).exists()) return false;
  std::string reason = untrustedFileReason(path);
  if (reason.empty()) return true;
  printLog("Skipped %s: %s", absolute(path).c_str(), reason.c_str());
  return false;
}

}  // namespace

void initTlsContext(const Settings& settings) {
  Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
      new Poco::Net::KeyConsoleHandler(true);
  Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificates =
      new Poco::Net::AcceptCertificateHandler(true);

  std::string path = "HARBSEL.pem";
  printLog("try :%s", absolute(path).c_str());
  bool found = usableIdentityFile(path);
  if (!found) {
    printLog("file open error, try next:%s", absolute(path).c_str());
    path = "../HARBSEL.pem";
    printLog("try :%s", absolute(path).c_str());
    found = usableIdentityFile(path);
  }

  Poco::Net::Context::Ptr context;
  if (found) {
    printLog("start with SSL CERT:%s", absolute(path).c_str());
    printLog("load SSL cert from file :: %s", absolute(path).c_str());
    printLog("TLS identity in use: %s, the HARBSEL.pem found where the agent runs", absolute(path).c_str());
    context = makeContext(path);
  } else {
    const LocalhostIdentityFiles& files = settings.localhostIdentity;
    const IdentityCheck check = ensureLocalhostIdentity(files);
    for (const std::string& line : replacementLines(check, files)) printLog("%s", line.c_str());
    if (check.generated) {
      printLog("Generated the TLS identity for localhost:");
      printLog("  certificate: %s", files.certificate.c_str());
      printLog("  private key: %s (readable by you only)", files.privateKey.c_str());
      printLog("  issued by the local authority %s (for localhost only)", files.authority.c_str());
      const std::string trust = certificateToTrust(files);
      printLog("To use Harbseal from a web page, make your browsers trust %s:", trust.c_str());
      printLog("  run harbseal --install-trust (Chromium and Firefox, with certutil), or import it:");
      printLog("  Chromium: Settings > Privacy and security > Security > Manage certificates >");
      printLog("    Local certificates > Custom > Installed by you > Import, trust it for identifying websites;");
      printLog("  Firefox: Settings > Privacy & Security > Certificates > View Certificates >");
      printLog("    Authorities > Import, trust it to identify websites.");
    }
    printLog("TLS identity in use: certificate %s, private key %s (the agent's own: no HARBSEL.pem where it "
             "runs, which is as it should be)",
             files.certificate.c_str(), files.privateKey.c_str());
    context = makeContext("");
    context->useCertificate(Poco::Crypto::X509Certificate(files.certificate));
    // An ECDSA key as generated now, or the RSA key of an identity made before.
    context->usePrivateKey(Poco::Crypto::EVPPKey(files.publicKey, files.privateKey, ""));
  }

  Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, context);
}

}  // namespace harbseal
