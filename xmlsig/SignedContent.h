#pragma once
// What an XML signature's references cover, for the page that asked for the check:
// the content each reference digested, and whether that is the whole document
// apart from the signature. A signature can verify while the document around its
// signed part was changed (signature wrapping); a page that acts only on the
// signed content is not misled.
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xsec/dsig/DSIGSignature.hpp>

#include <set>
#include <string>

#include "xmlsig/XmlText.h"

namespace harbseal {

struct SignedContent {
  // The referenced elements or Objects as they were digested (after the reference's
  // transforms, so in canonical form), one after another in the order of SignedInfo.
  std::string signedXml;
  // Where the referenced elements sit, as paths from the document element
  // ("/r/b[2]"), separated by a space, in the order of SignedInfo.
  std::string signedElement;
  // True when the references together digest every element and text of the
  // document apart from the signature's own SignedInfo, SignatureValue and key
  // description: nothing a page could read is left unsigned.
  bool coversDocument = false;
};

// Refuses, with "EM0005" after its error line, a reference to an Id that more than
// one element carries (`ambiguousIds`), or to an element inside another Signature
// than `signatureElement`. Call before the signature is checked.
void checkReferenceTargets(xercesc::DOMDocument* document, const xercesc::DOMElement* signatureElement,
                           DSIGSignature& signature, const std::set<XmlString>& ambiguousIds);

// What the loaded, verified `signature` covers.
SignedContent signedContentOf(xercesc::DOMDocument* document, const xercesc::DOMElement* signatureElement,
                              DSIGSignature& signature);

}  // namespace harbseal
