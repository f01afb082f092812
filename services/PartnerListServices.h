#pragma once
// The partner certificate listings: "/ws/listTpCert", "/ws/listTpAuthCert",
// "/ws/listAllTpFileCert" and "/ws/listUserTpCert".
#include "protocol/ServiceCall.h"

namespace harbseal {

void doListTpCertService(Exchange& exchange);
void doListTpAuthCertService(Exchange& exchange);
void doListAllTpFileCertService(Exchange& exchange);
void doListUserTpCertService(Exchange& exchange);

}  // namespace harbseal
