#pragma once
// The partner certificate listings: "/ws/listTpCert", "/ws/listTpAuthCert",
// "/ws/listAllTpFileCert" and "/ws/listUserTpCert".
#include "protocol/ServiceCall.h"

namespace harbseal {

void doListTpCretService(Exchange& exchange);
void doListTpAuthCretService(Exchange& exchange);
void doListAllTpFileCretService(Exchange& exchange);
void doListUserTpCertService(Exchange& exchange);

}  // namespace harbseal
