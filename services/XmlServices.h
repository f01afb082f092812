#pragma once
// XML signatures for the page, made and checked with the user's PKCS#12 files.
#include "protocol/ServiceCall.h"

namespace harbseal {

// "/ws/XML_EnvelopingSign": signs the XML document "data" with the document carried
// inside the signature.
void doXMLEnvelopingSignService(Exchange& exchange);
// "/ws/XML_EnvelopedSign": signs the element of "data" that "refId" names and puts the
// signature into the document (its Id "sigId", else one made from the time).
void doXMLEnvelopedSignService(Exchange& exchange);
// "/ws/XML_Verify": verifies the signed XML document "sign" and checks its signer
// against the user's partner store.
void doXMLVerifyService(Exchange& exchange);

}  // namespace harbseal
