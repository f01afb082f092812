#pragma once
// The XML toolkit: the Xerces-C platform, the XML security library and the DOM
// implementation "Core". It is process-wide: started once, by whichever XML service
// runs first, and kept until the program ends, so no request ever sees it torn down.
#include <xercesc/dom/DOMImplementation.hpp>

namespace harbseal {

// Starts the toolkit on first use; concurrent first callers wait for the one that
// starts it. Throws an uncoded ErrorCode when the libraries cannot start (a later call tries
// again).
void ensureXmlToolkit();

// The DOM implementation "Core". Starts the toolkit when needed.
xercesc::DOMImplementation& coreDomImplementation();

}  // namespace harbseal
