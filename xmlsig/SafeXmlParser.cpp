#include "xmlsig/SafeXmlParser.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>
#include <xercesc/dom/DOMAttr.hpp>

#include <map>

#include "util/Log.h"
#include "xmlsig/ElementWalk.h"

namespace harbseal {
namespace {

using namespace xercesc;

// Every error ends the parse: validity errors cannot occur (nothing is validated), so
// what comes here is a document that is not well-formed or not namespace-well-formed.
class StopOnError : public ErrorHandler {
 public:
  void warning(const SAXParseException&) override {}
  void error(const SAXParseException& e) override { throw e; }
  void fatalError(const SAXParseException& e) override { throw e; }
  void resetErrors() override {}
};

// A DOM parser with every loading feature off. The scanner itself refuses a DOCTYPE,
// which the parser's public settings cannot ask for.
class ClosedDomParser : public XercesDOMParser {
 public:
  ClosedDomParser() {
    setValidationScheme(Val_Never);
    setDoNamespaces(true);
    setDoSchema(false);
    setLoadSchema(false);
    setValidationSchemaFullChecking(false);
    setLoadExternalDTD(false);
    setSkipDTDValidation(true);
    setDoXInclude(false);
    setCreateEntityReferenceNodes(false);
    setDisableDefaultEntityResolution(true);
    // The expansion limit stands should a document type ever get through.
    limits_.setEntityExpansionLimit(100);
    setSecurityManager(&limits_);
    setErrorHandler(&errors_);
    getScanner()->setDisallowDTD(true);
  }

 private:
  SecurityManager limits_;
  StopOnError errors_;
};

std::string positioned(const SAXParseException& e) {
  return formatLine("%s (line %llu, column %llu)", utf8Text(e.getMessage()).c_str(),
                    static_cast<unsigned long long>(e.getLineNumber()),
                    static_cast<unsigned long long>(e.getColumnNumber()));
}

}  // namespace

DomDocumentPtr parseXml(const std::string& text, const char* inputName) {
  ClosedDomParser parser;
  MemBufInputSource input(reinterpret_cast<const XMLByte*>(text.data()), text.size(), inputName, false);
  try {
    parser.parse(input);
  } catch (const SAXParseException& e) {
    throw XmlInputError(positioned(e));
  } catch (const XMLException& e) {
    throw XmlInputError(utf8Text(e.getMessage()));
  } catch (const DOMException& e) {
    throw XmlInputError(utf8Text(e.getMessage()));
  } catch (const OutOfMemoryException&) {
    throw XmlInputError("the document is too large");
  }
  DomDocumentPtr document(parser.adoptDocument());
  if (!document) throw XmlInputError("no document");
  // The scanner has refused any DOCTYPE already; this stands should it ever not.
  if (document->getDoctype()) throw XmlInputError("a document type declaration is not accepted");
  if (DOMElement* root = document->getDocumentElement()) {
    size_t deepest = 0;
    forEachElement(root, [&](DOMElement*, size_t depth) {
      if (depth > deepest) deepest = depth;
    });
    if (deepest > kMaxXmlDepth) {
      throw XmlInputError(formatLine("elements are nested deeper than %zu levels", kMaxXmlDepth));
    }
  }
  return document;
}

std::vector<DOMAttr*> idAttributesOf(DOMElement* element) {
  static const XMLCh kXmlNamespace[] = u"http://www.w3.org/XML/1998/namespace";
  static const XMLCh kWsuNamespace[] =
      u"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
  static const std::pair<const XMLCh*, const XMLCh*> kNames[] = {
      {nullptr, u"Id"}, {nullptr, u"id"}, {nullptr, u"ID"}, {kXmlNamespace, u"id"}, {kWsuNamespace, u"Id"}};
  std::vector<DOMAttr*> attributes;
  for (const auto& [space, name] : kNames) attributes.push_back(element->getAttributeNodeNS(space, name));
  return attributes;
}

std::set<XmlString> registerIdAttributes(DOMElement* root) {
  std::map<XmlString, int> uses;
  if (!root) return {};
  forEachElement(root, [&](DOMElement* element, size_t) {
    std::set<XmlString> own;  // an element that says "Id" and "id" alike is one element
    for (DOMAttr* attribute : idAttributesOf(element)) {
      if (!attribute) continue;
      element->setIdAttributeNode(attribute, true);
      own.insert(attribute->getValue());
    }
    for (const XmlString& value : own) ++uses[value];
  });
  std::set<XmlString> ambiguous;
  for (const auto& [value, count] : uses)
    if (count > 1) ambiguous.insert(value);
  return ambiguous;
}

}  // namespace harbseal
