#pragma once
// Visits the elements of a subtree in document order without recursion, so a deeply
// nested input cannot exhaust the serving thread's stack.
#include <xercesc/dom/DOMElement.hpp>

#include <cstddef>

namespace harbseal {

// Calls visit(element, depth) for `root` (depth 1) and every element below it.
template <typename Visit>
void forEachElement(xercesc::DOMElement* root, Visit&& visit) {
  xercesc::DOMElement* element = root;
  size_t depth = 1;
  while (element) {
    visit(element, depth);
    if (xercesc::DOMElement* child = element->getFirstElementChild()) {
      element = child;
      ++depth;
      continue;
    }
    for (;;) {
      if (element == root) return;
      if (xercesc::DOMElement* next = element->getNextElementSibling()) {
        element = next;
        break;
      }
      element = static_cast<xercesc::DOMElement*>(element->getParentNode());
      --depth;
    }
  }
}

}  // namespace harbseal
