#include "app/TlsContext.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/File.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/KeyConsoleHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <Poco/Util/Application.h>

#include "platform/LocalhostIdentity.h"
#include "util/Log.h"

namespace harbseal {
namespace {

const char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

Poco::Net::Context::Ptr makeContext(const std::string& keyAndCertFile) {
  return new Poco::Net::Context(Poco::Net::Context::SERVER_USE, keyAndCertFile, keyAndCertFile, "",
                                Poco::Net::Context::VERIFY_NONE, 9, false, kCipherList);
}

std::string absolute(const std::string& path) { return Poco::Path(path).absolute().toString(); }

}  // namespace

void initTlsContext() {
  Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
      new Poco::Net::KeyConsoleHandler(true);
  Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificates =
      new Poco::Net::AcceptCertificateHandler(true);

  std::string path = "HARBSEL.pem";
  printLog("try :%s", absolute(path).c_str());
  if (!Poco::File(path).exists()) {
    printLog("file open error, try next:%s", absolute(path).c_str());
    path = "../HARBSEL.pem";
    printLog("try :%s", absolute(path).c_str());
  }

  Poco::Net::Context::Ptr context;
  if (Poco::File(path).exists()) {
    printLog("start with SSL CERT:%s", absolute(path).c_str());
    printLog("load SSL cert from file :: %s", absolute(path).c_str());
    context = makeContext(path);
  } else {
    LocalhostIdentityFiles files = localhostIdentityFiles(Poco::Util::Application::instance().config());
    if (ensureLocalhostIdentity(files)) {
      printLog("Generated the TLS identity for localhost:");
      printLog("  certificate: %s", files.certificate.c_str());
      printLog("  private key: %s (readable by you only)", files.privateKey.c_str());
      printLog("To use Harbseal from a web page, trust this certificate in your browser:");
      printLog("  Chromium/Chrome: Settings > Privacy and security > Security > Manage certificates >");
      printLog("    Authorities > Import %s, trust it for identifying websites;", files.certificate.c_str());
      printLog("  Firefox: Settings > Privacy & Security > Certificates > View Certificates >");
      printLog("    Authorities > Import; or open https://localhost:<port>/ once and accept it.");
    }
    printLog("TLS identity in use: certificate %s, private key %s", files.certificate.c_str(),
             files.privateKey.c_str());
    context = makeContext("");
    context->useCertificate(Poco::Crypto::X509Certificate(files.certificate));
    // An ECDSA key as generated now, or the RSA key of an identity made before.
    context->usePrivateKey(Poco::Crypto::EVPPKey(files.publicKey, files.privateKey, ""));
  }

  Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, context);
}

}  // namespace harbseal
