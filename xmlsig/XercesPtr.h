#pragma once
// Owning pointers for the XML toolkit's DOM objects, which end with release().
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMLSOutput.hpp>
#include <xercesc/dom/DOMLSSerializer.hpp>

#include <memory>

namespace harbseal {

template <typename T>
struct XercesReleaser {
  void operator()(T* p) const noexcept {
    if (p) p->release();
  }
};

template <typename T>
using XercesPtr = std::unique_ptr<T, XercesReleaser<T>>;

using DomDocumentPtr = XercesPtr<xercesc::DOMDocument>;
using DomSerializerPtr = XercesPtr<xercesc::DOMLSSerializer>;
using DomOutputPtr = XercesPtr<xercesc::DOMLSOutput>;

}  // namespace harbseal
