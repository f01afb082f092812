#include "xmlsig/SignatureObject.h"

#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECURIResolver.hpp>

#include <stdexcept>

namespace harbseal {
namespace {

// References are followed inside the document only. The library's default resolver
// would open any other URI, a local file or a network address, named by the input.
class InDocumentOnlyResolver : public XSECURIResolver {
 public:
  xercesc::BinInputStream* resolveURI(const XMLCh*) override {
    throw XSECException(XSECException::ErrorOpeningURI,
                        "references outside the document are not followed");
  }
  void setBaseURI(const XMLCh*) override {}
  XSECURIResolver* clone() override { return new InDocumentOnlyResolver(); }
};

}  // namespace

SignatureObject::SignatureObject() {
  InDocumentOnlyResolver resolver;
  provider_.setDefaultURIResolver(&resolver);
  signature_ = provider_.newSignature();
  if (!signature_) throw std::runtime_error("no signature object");
}

SignatureObject::SignatureObject(xercesc::DOMDocument* document, xercesc::DOMNode* signatureElement) {
  InDocumentOnlyResolver resolver;
  provider_.setDefaultURIResolver(&resolver);
  signature_ = provider_.newSignatureFromDOM(document, signatureElement);
  if (!signature_) throw std::runtime_error("no signature object");
}

SignatureObject::~SignatureObject() {
  try {
    provider_.releaseSignature(signature_);
  } catch (...) {
    // The provider releases whatever it still holds when it ends.
  }
}

}  // namespace harbseal
