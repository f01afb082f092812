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

bool isDsigNamespace(const DOMNode* node) {
  const XMLCh* space = node->getNamespaceURI();
  return space && XmlString(space) == DSIGConstants::s_unicodeStrURIDSIG;
}

// Whether the element, or one above it, is a Signature other than `own`.
bool insideAnotherSignature(const DOMNode* element, const DOMElement* own) {
  for (const DOMNode* node = element; node; node = node->getParentNode()) {
    if (node == own) return false;
    if (isSignatureElement(node)) return true;
  }
  return false;
}

bool isWhitespace(const XMLCh* text) {
  for (const XMLCh* c = text; c && *c; ++c)
    if (*c != u' ' && *c != u'\t' && *c != u'\r' && *c != u'\n') return false;
  return true;
}

bool isInside(const DOMNode* node, const DOMNode* ancestor) {
  for (; node; node = node->getParentNode())
    if (node == ancestor) return true;
  return false;
}

// The part of the document a reference digests, as far as the transforms made here
// and by common signers tell it: the referenced element (or the whole document for
// "" and "#xpointer(/)"), without the signature when the enveloped-signature
// transform takes it out, and without comments unless every step keeps them.
struct ReferenceCoverage {
  const DOMNode* top = nullptr;      // null: the reference is known to cover nothing
  const DOMNode* removed = nullptr;  // the signature, taken out by the enveloped transform
  bool comments = false;

  bool covers(const DOMNode* node) const {
    if (!top || !isInside(node, top) || (removed && isInside(node, removed))) return false;
    return comments || node->getNodeType() != DOMNode::COMMENT_NODE;
  }
};

bool keepsComments(const XMLCh* algorithm) {
  const XmlString uri(algorithm ? algorithm : u"");
  const XmlString suffix = u"#WithComments";
  return uri.size() > suffix.size() && uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ReferenceCoverage coverageOf(DOMDocument* document, const DOMElement* signatureElement,
                             const DSIGReference& reference) {
  ReferenceCoverage coverage;
  const XMLCh* uri = reference.getURI();
  if (!uri) return coverage;
  const XmlString text(uri);
  const DOMNode* top = nullptr;
  if (text.empty() || text == u"#xpointer(/)") {
    top = document;
  } else {
    top = referencedElement(document, uri);
  }
  if (!top) return coverage;
  // "" and "#x" drop comments before the transforms; the xpointer forms keep them
  // for a canonicalisation with comments.
  bool comments = text.compare(0, 10, u"#xpointer(") == 0;
  bool canonicalised = false;
  const DSIGTransformList* transforms = reference.getTransforms();
  for (DSIGTransformList::size_type i = 0; transforms && i < transforms->getSize(); ++i) {
    DSIGTransform* transform = transforms->item(i);
    if (dynamic_cast<DSIGTransformEnvelope*>(transform)) {
      coverage.removed = signatureElement;
    } else if (auto* c14n = dynamic_cast<DSIGTransformC14n*>(transform)) {
      canonicalised = true;
      if (!keepsComments(c14n->getCanonicalizationMethod())) comments = false;
    } else {
      // An XPath filter, XSLT or Base64 may digest part of its input only.
      return coverage;
    }
  }
  coverage.top = top;
  coverage.comments = comments && canonicalised;
  return coverage;
}

constexpr const XMLCh* kXadesNamespace = u"http://uri.etsi.org/01903/v1.3.2#";

bool isXadesElement(const DOMNode* node, const XMLCh* localName) {
  if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) return false;
  const XMLCh* space = node->getNamespaceURI();
  const XMLCh* name = node->getLocalName();
  return space && name && XmlString(space) == kXadesNamespace && (!localName || XmlString(name) == localName);
}

// Whether the Object holds XAdES QualifyingProperties: the signer's properties, not
// signed content.
bool holdsQualifyingProperties(const DOMNode* object) {
  for (const DOMNode* child = object->getFirstChild(); child; child = child->getNextSibling()) {
    if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
    return isXadesElement(child, u"QualifyingProperties");
  }
  return false;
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

// An element that may stand in KeyInfo to describe the key: one of XML-DSig's own
// (1.0 or 1.1), other than the ones that carry or make signed content.
bool describesKey(const DOMNode* element) {
  static const XMLCh kDsig11[] = u"http://www.w3.org/2009/xmldsig11#";
  const XMLCh* space = element->getNamespaceURI();
  if (!space) return false;
  if (XmlString(space) == kDsig11) return true;
  return XmlString(space) == DSIGConstants::s_unicodeStrURIDSIG && !isDsigElement(element, u"Object") &&
         !isDsigElement(element, u"Manifest") && !isSignatureElement(element);
}

// The first child of the signature that is the XML-DSig element `localName`.
const DOMElement* signaturePart(const DOMElement* signatureElement, const XMLCh* localName) {
  for (const DOMElement* child = signatureElement->getFirstElementChild(); child;
       child = child->getNextElementSibling())
    if (isDsigElement(child, localName)) return child;
  return nullptr;
}

// The signature's own workings, which no reference is meant to cover: the Signature
// element with the white space between its parts, its SignedInfo and SignatureValue,
// and within its KeyInfo the XML-DSig elements that describe the key with their text.
// Anything else there (an Object, an element of another namespace inside KeyInfo)
// is content a page could read, and must be covered.
class SignatureWorkings {
 public:
  explicit SignatureWorkings(const DOMElement* signatureElement)
      : signature_(signatureElement),
        signedInfo_(signaturePart(signatureElement, u"SignedInfo")),
        value_(signaturePart(signatureElement, u"SignatureValue")),
        keyInfo_(signaturePart(signatureElement, u"KeyInfo")) {}

  bool hold(const DOMNode* node) const {
    if (node == signature_) return true;
    const DOMNode* parent = node->getParentNode();
    if (parent == signature_) {
      if (node->getNodeType() == DOMNode::TEXT_NODE) return isWhitespace(node->getNodeValue());
      return node == signedInfo_ || node == value_ || node == keyInfo_ || holdsProperties(node);
    }
    if ((signedInfo_ && isInside(node, signedInfo_)) || (value_ && isInside(node, value_))) return true;
    if (holdsProperties(node)) return true;
    if (!keyInfo_ || !isInside(node, keyInfo_)) return false;
    // Inside KeyInfo: every element from this one up to KeyInfo describes the key.
    for (const DOMNode* up = node; up != keyInfo_; up = up->getParentNode()) {
      if (up->getNodeType() != DOMNode::ELEMENT_NODE) continue;
      if (!describesKey(up)) return false;
    }
    return true;
  }

 private:
  // The frame of XAdES properties in an Object of the signature: the Object and its
  // QualifyingProperties with the white space between their parts, and the unsigned
  // properties (time-stamps: XAdES and XML-DSig elements only). The SignedProperties
  // are left to the reference that signs them, and anything else there is content.
  bool holdsProperties(const DOMNode* node) const {
    const DOMNode* object = node;
    while (object && object->getParentNode() != signature_) object = object->getParentNode();
    if (!object || !isDsigElement(object, u"Object") || !holdsQualifyingProperties(object)) return false;
    if (node == object) return true;
    const DOMNode* parent = node->getParentNode();
    const bool layout = node->getNodeType() == DOMNode::TEXT_NODE && isWhitespace(node->getNodeValue());
    if (parent == object) return layout || isXadesElement(node, u"QualifyingProperties");
    const DOMNode* properties = parent;
    while (properties && properties->getParentNode() != object) properties = properties->getParentNode();
    if (parent == properties) return layout || isXadesElement(node, u"UnsignedProperties");
    const DOMNode* unsignedPart = node;
    while (unsignedPart && unsignedPart->getParentNode() != properties) unsignedPart = unsignedPart->getParentNode();
    if (!isXadesElement(unsignedPart, u"UnsignedProperties")) return false;
    for (const DOMNode* up = node; up != unsignedPart; up = up->getParentNode()) {
      if (up->getNodeType() != DOMNode::ELEMENT_NODE) continue;
      if (!isXadesElement(up, nullptr) && !isDsigNamespace(up)) return false;
    }
    return true;
  }

  const DOMElement* signature_;
  const DOMElement* signedInfo_;
  const DOMElement* value_;
  const DOMElement* keyInfo_;
};

// Calls visit(node) for every node below `document` in document order, without
// recursion.
template <typename Visit>
void forEachNode(const DOMDocument* document, Visit&& visit) {
  const DOMNode* node = document->getFirstChild();
  while (node) {
    visit(node);
    if (const DOMNode* child = node->getFirstChild()) {
      node = child;
      continue;
    }
    while (node && !node->getNextSibling()) {
      node = node->getParentNode();
      if (node == document) return;
    }
    if (node) node = node->getNextSibling();
  }
}

// Whether the references together digest every element, text, comment and processing
// instruction of the document apart from the signature's own workings.
bool coversDocument(DOMDocument* document, const DOMElement* signatureElement,
                    const std::vector<ReferenceCoverage>& references) {
  const SignatureWorkings workings(signatureElement);
  bool covered = true;
  forEachNode(document, [&](const DOMNode* node) {
    if (!covered || workings.hold(node)) return;
    switch (node->getNodeType()) {
      case DOMNode::ELEMENT_NODE:
      case DOMNode::TEXT_NODE:
      case DOMNode::CDATA_SECTION_NODE:
      case DOMNode::COMMENT_NODE:
      case DOMNode::PROCESSING_INSTRUCTION_NODE: break;
      default: return;
    }
    bool any = false;
    for (const ReferenceCoverage& reference : references) any = any || reference.covers(node);
    if (!any) covered = false;
  });
  return covered;
}

// Where an element sits: its names from the document element down, each with its
// position among same-named siblings when it has any ("/r/b[2]").
std::string pathOf(const DOMNode* element) {
  std::string path;
  for (const DOMNode* node = element; node && node->getNodeType() == DOMNode::ELEMENT_NODE;
       node = node->getParentNode()) {
    const XmlString name(node->getNodeName());
    size_t position = 1, same = 0;
    for (const DOMNode* sibling = node->getParentNode()->getFirstChild(); sibling;
         sibling = sibling->getNextSibling()) {
      if (sibling->getNodeType() != DOMNode::ELEMENT_NODE || name != sibling->getNodeName()) continue;
      ++same;
      if (sibling == node) position = same;
    }
    std::string step = "/" + utf8Text(name.c_str());
    if (same > 1) step += "[" + std::to_string(position) + "]";
    path = step + path;
  }
  return path;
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
  std::vector<ReferenceCoverage> coverages;
  DSIGReferenceList* references = signature.getReferenceList();
  const std::vector<bool> properties = propertiesReferences(signatureElement);
  for (DSIGReferenceList::size_type i = 0; references && i < references->getSize(); ++i) {
    const DSIGReference& reference = *references->item(i);
    const ReferenceCoverage coverage = coverageOf(document, signatureElement, reference);
    coverages.push_back(coverage);
    // The signing time and certificate digest are signed, but are no part of the
    // content the page had signed.
    if (i < properties.size() && properties[i]) continue;
    content.signedXml += digestedBytes(reference);
    const DOMNode* top = coverage.top ? coverage.top : referencedElement(document, reference.getURI());
    if (top == document) top = document->getDocumentElement();
    if (!top) continue;
    if (!content.signedElement.empty()) content.signedElement += " ";
    content.signedElement += pathOf(top);
  }
  content.coversDocument = !coverages.empty() && coversDocument(document, signatureElement, coverages);
  return content;
}

}  // namespace harbseal
