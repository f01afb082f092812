#pragma once
// CMS signed data and S/MIME envelopes for the page.
#include "protocol/ServiceCall.h"

namespace harbseal {

// "/ws/P7_Sign", "/ws/P7_Sign_Detach" and "/ws/SMIME_Sign": signs "data" with the
// user's signing key (PKCS#12 files or the card), in the form the route's flags name.
void doP7SignService(Exchange& exchange);
// "/ws/P7_Verify", "/ws/P7_Verify_Detach" and "/ws/SMIME_Verify": verifies "sign"
// (with "data" as the content of a detached signature) and checks its signer.
void doP7VerifyService(Exchange& exchange);
// "/ws/SMIME_Encrypt": an S/MIME envelope of "data" for the card's own signature
// certificate.
void doSmimeEncryptService(Exchange& exchange);
// "/ws/SMIME_Decrypt": opens "sign" (else "data") with the card's signature key.
void doSmimeDecryptService(Exchange& exchange);

}  // namespace harbseal
