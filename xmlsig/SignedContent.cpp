#include "xmlsig/SignedContent.h"

#include <xercesc/dom/DOMNode.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGReferenceList.hpp>
#include <xsec/dsig/DSIGTransformC14n.hpp>
#include <xsec/dsig/DSIGTransformEnvelope.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/utils/XSECBinTXFMInputStream.hpp>

#include <memory>
#include <vector>

#include "util/ErrorCode.h"

namespace harbseal {
namespace {

using namespace xercesc;

// The Id a same-document reference names: "#x" and "#xpointer(id('x'))"; empty for
// other URIs.
XmlString referencedId(const XMLCh* uri) {
  if (!uri || uri[0] != u'#') return XmlString();
  XmlString fragment(uri + 1);
  const XmlString pointer = u"xpointer(id(";
  if (fragment.compare(0, pointer.size(), pointer) == 0 && fragment.size() >= pointer.size() + 4) {
    return fragment.substr(pointer.size() + 1, fragment.size() - pointer.size() - 4);
  }
  return fragment;
}

// The element a reference names in this document: "" and "#xpointer(/)" the document
// element, "#x" the element whose Id is x; null for anything else.
DOMElement* referencedElement(DOMDocument* document, const XMLCh* uri) {
  if (!uri) return nullptr;
  const XmlString text(uri);
  if (text.empty() || text == u"#xpointer(/)") return document->getDocumentElement();
  const XmlString id = referencedId(uri);
  if (id.empty() || id == u"xpointer(/)") return nullptr;
  return document->getElementById(id.c_str());
}

bool isSignatureElement(const DOMNode* node) {
  if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) return false;
  const XMLCh* space = node->getNamespaceURI();
  const XMLCh* name = node->getLocalName();
  return space && name && XmlString(space) == DSIGConstants::s_unicodeStrURIDSIG && XmlString(name) == u"Signature";
}

bool isDsigElement(const DOMNode* node, const XMLCh* localName) {
  if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) return false;
  const XMLCh* space = node->getNamespaceURI();
  const XMLCh* name = node->getLocalName();
  return space && name && XmlString(space) == DSIGConstants::s_unicodeStrURIDSIG && XmlString(name) == localName;
}

// Whether the element, or one above it, is a Signature other than `own`.
bool insideAnotherSignature(const DOMNode* element, const DOMElement* own) {
  for (const DOMNode* node = element; node; node = node->getParentNode()) {
    if (node == own) return false;
    if (isSignatureElement(node)) return true;
  }
  return false;
}

// Whether every transform only canonicalises, with at most the signature taken out:
// anything else (an XPath filter, XSLT, Base64) may digest part of its input only.
bool transformsKeepEverything(const DSIGReference& reference, bool& dropsSignature) {
  dropsSignature = false;
  const DSIGTransformList* transforms = reference.getTransforms();
  for (DSIGTransformList::size_type i = 0; transforms && i < transforms->getSize(); ++i) {
    DSIGTransform* transform = transforms->item(i);
    if (dynamic_cast<DSIGTransformEnvelope*>(transform)) {
      dropsSignature = true;
    } else if (!dynamic_cast<DSIGTransformC14n*>(transform)) {
      return false;
    }
  }
  return true;
}

constexpr const XMLCh* kXadesNamespace = u"http://uri.etsi.org/01903/v1.3.2#";

// Whether the Object holds XAdES QualifyingProperties: the signer's properties, not
// signed content.
bool holdsQualifyingProperties(const DOMNode* object) {
  for (const DOMNode* child = object->getFirstChild(); child; child = child->getNextSibling()) {
    if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
    const XMLCh* space = child->getNamespaceURI();
    const XMLCh* name = child->getLocalName();
    return space && name && XmlString(space) == kXadesNamespace && XmlString(name) == u"QualifyingProperties";
  }
  return false;
}

// The Objects that may hold content: those with QualifyingProperties do not.
size_t objectCount(const DOMElement* signatureElement) {
  size_t count = 0;
  for (const DOMNode* child = signatureElement->getFirstChild(); child; child = child->getNextSibling())
    if (isDsigElement(child, u"Object") && !holdsQualifyingProperties(child)) ++count;
  return count;
}

// For each Reference of the signature's SignedInfo, in order, whether its Type says
// it signs XAdES SignedProperties.
std::vector<bool> propertiesReferences(const DOMElement* signatureElement) {
  std::vector<bool> found;
  for (const DOMNode* child = signatureElement->getFirstChild(); child; child = child->getNextSibling()) {
    if (!isDsigElement(child, u"SignedInfo")) continue;
    for (const DOMNode* node = child->getFirstChild(); node; node = node->getNextSibling()) {
      if (!isDsigElement(node, u"Reference")) continue;
      const XMLCh* type = static_cast<const DOMElement*>(node)->getAttributeNS(nullptr, u"Type");
      found.push_back(type && XmlString(type) == u"http://uri.etsi.org/01903#SignedProperties");
    }
    break;
  }
  return found;
}

// Whether the reference digests the whole document apart from the signature: the
// document element with the signature taken out, or, when the signature is the
// document element, its one and only Object.
bool coversDocument(DOMDocument* document, const DOMElement* signatureElement, const DSIGReference& reference) {
  bool dropsSignature = false;
  if (!transformsKeepEverything(reference, dropsSignature)) return false;
  const DOMElement* target = referencedElement(document, reference.getURI());
  const DOMElement* root = document->getDocumentElement();
  if (!target) return false;
  if (target == root && root != signatureElement) return dropsSignature;
  return root == signatureElement && target->getParentNode() == signatureElement &&
         isDsigElement(target, u"Object") && objectCount(signatureElement) == 1;
}

std::string digestedBytes(const DSIGReference& reference) {
  std::unique_ptr<XSECBinTXFMInputStream> stream(reference.makeBinInputStream());
  std::string out;
  if (!stream) return out;
  XMLByte buffer[4096];
  for (;;) {
    const XMLSize_t read = stream->readBytes(buffer, sizeof buffer);
    if (read == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), read);
  }
  return out;
}

}  // namespace

void checkReferenceTargets(DOMDocument* document, const DOMElement* signatureElement, DSIGSignature& signature,
                           const std::set<XmlString>& ambiguousIds) {
  DSIGReferenceList* references = signature.getReferenceList();
  for (DSIGReferenceList::size_type i = 0; references && i < references->getSize(); ++i) {
    const XMLCh* uri = references->item(i)->getURI();
    // A reference to an Id that several elements carry could be checked over one
    // element and read from another.
    const XmlString id = referencedId(uri);
    if (!id.empty() && ambiguousIds.count(id))
      fail("EM0005", "驗章失敗: %s", ("the Id " + utf8Text(id.c_str()) + " names more than one element").c_str());
    // Content signed inside another signature is that signature's, moved or copied.
    const DOMElement* target = referencedElement(document, uri);
    if (target && insideAnotherSignature(target, signatureElement))
      fail("EM0005", "驗章失敗: %s", ("the reference " + utf8Text(uri) + " is inside another Signature").c_str());
  }
}

SignedContent signedContentOf(DOMDocument* document, const DOMElement* signatureElement, DSIGSignature& signature) {
  SignedContent content;
  DSIGReferenceList* references = signature.getReferenceList();
  const std::vector<bool> properties = propertiesReferences(signatureElement);
  for (DSIGReferenceList::size_type i = 0; references && i < references->getSize(); ++i) {
    const DSIGReference& reference = *references->item(i);
    // The signing time and certificate digest are no part of what was signed.
    if (i < properties.size() && properties[i]) continue;
    content.signedXml += digestedBytes(reference);
    if (coversDocument(document, signatureElement, reference)) content.coversDocument = true;
  }
  return content;
}

}  // namespace harbseal
