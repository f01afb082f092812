#pragma once
// Parsing of the XML that pages send, in a form that cannot reach the file system or
// the network and cannot blow up: no DTD is read or obeyed (a DOCTYPE is refused
// while scanning, so no entity is ever declared, expanded or loaded), no schema,
// no XInclude, and elements nested too deep for the toolkit's later steps (which
// recurse) are refused.
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "xmlsig/XercesPtr.h"
#include "xmlsig/XmlText.h"

namespace harbseal {

// Deepest element nesting accepted.
constexpr size_t kMaxXmlDepth = 1000;

// The input is refused: not well-formed, a DOCTYPE, too deep. what() is the parser's
// message (with its position) or the rule that refused it.
class XmlInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text` with namespaces into a document of its own. `inputName` names the
// input in the parser's messages. The toolkit must have been started. The result may
// lack a root element only if the parser accepted such an input.
DomDocumentPtr parseXml(const std::string& text, const char* inputName);

// The attributes of `element` that name it for "#value" references: "Id", "id" and
// "ID" without a namespace, xml:id and wsu:Id (WS-Security's). Null entries for the
// ones it lacks.
std::vector<xercesc::DOMAttr*> idAttributesOf(xercesc::DOMElement* element);

// Marks the Id attributes (idAttributesOf) of `root` and the elements below it as XML
// IDs, so that "#value" references find their element and nothing else. Gives the
// values that more than one element carries: a reference to one of them would be
// ambiguous.
std::set<XmlString> registerIdAttributes(xercesc::DOMElement* root);

}  // namespace harbseal
