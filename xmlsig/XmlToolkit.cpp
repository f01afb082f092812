#include "xmlsig/XmlToolkit.h"

#include <xercesc/dom/DOMImplementationRegistry.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include <mutex>

#include "util/CryptoInit.h"
#include "util/ErrorCode.h"
#include "util/Log.h"
#include "xmlsig/XmlText.h"

namespace harbseal {
namespace {

// One lock owns the start; the flag is read under it, so a start that failed is
// tried again by the next caller instead of leaving a half-started toolkit behind.
std::mutex toolkitLock;
bool toolkitStarted = false;
xercesc::DOMImplementation* coreImplementation = nullptr;

void startToolkit() {
  // The security library's crypto layer is OpenSSL; its tables come first.
  initCryptoLibrary();
  try {
    xercesc::XMLPlatformUtils::Initialize("en_US");
  } catch (const xercesc::XMLException& e) {
    throw ErrorCode::uncoded("XML platform: " + utf8Text(e.getMessage()));
  }
  try {
    XSECPlatformUtils::Initialise();
  } catch (const XSECException& e) {
    throw ErrorCode::uncoded("XML security library: " + utf8Text(e.getMsg()));
  }
  coreImplementation = xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
  if (!coreImplementation) throw ErrorCode::uncoded("XML toolkit: no DOM implementation \"Core\"");
  printLog("XML toolkit started");
}

}  // namespace

void ensureXmlToolkit() {
  std::lock_guard<std::mutex> hold(toolkitLock);
  if (toolkitStarted) return;
  startToolkit();
  toolkitStarted = true;
}

xercesc::DOMImplementation& coreDomImplementation() {
  ensureXmlToolkit();
  return *coreImplementation;
}

}  // namespace harbseal
