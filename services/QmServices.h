#pragma once
// QM signed messages and QM envelopes for the page, with the user's PKCS#12 files or
// the card.
#include "protocol/ServiceCall.h"

namespace harbseal {

// "/ws/QM_P7Sign": signs "data" into a QM signed message.
void doQMSignService(Exchange& exchange);
// "/ws/QM_P7Verify": reads the QM signed message "sign" and checks its signer and
// signature; the data checked is the one inside the message.
void doQMP7VerifyService(Exchange& exchange);
// "/ws/QM_Envelope": signs "data" and seals it for the partner named by "remoteDn".
void doQMEnvelopeService(Exchange& exchange);
// "/ws/QM_DeEnvelope": opens the QM envelope "sign" with the user's decryption key and
// checks the sender's signature inside.
void doQMDeEnvelopeService(Exchange& exchange);

}  // namespace harbseal
