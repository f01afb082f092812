#pragma once
// A signature object of the XML security library with the provider that made it.
#include <xercesc/dom/DOMDocument.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/framework/XSECProvider.hpp>

namespace harbseal {

// One signature object and the provider that made it. The provider is the signature's
// owner in the library, so both live and end together; nothing else holds either.
class SignatureObject {
 public:
  // A new, empty signature.
  SignatureObject();
  // The signature held in `signatureElement` of `document` (not loaded yet).
  SignatureObject(xercesc::DOMDocument* document, xercesc::DOMNode* signatureElement);
  ~SignatureObject();
  SignatureObject(const SignatureObject&) = delete;
  SignatureObject& operator=(const SignatureObject&) = delete;

  DSIGSignature* operator->() const { return signature_; }
  DSIGSignature& operator*() const { return *signature_; }

 private:
  XSECProvider provider_;
  DSIGSignature* signature_ = nullptr;
};

}  // namespace harbseal
