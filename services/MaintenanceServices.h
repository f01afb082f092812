#pragma once
// The services that change or check the user's files: "/ws/QM_Login",
// "/ws/importCert", "/ws/delTpCert", "/ws/verifyCert" and "/ws/chgPwd".
#include "protocol/ServiceCall.h"

namespace harbseal {

void doLoginService(Exchange& exchange);
void doImportCertService(Exchange& exchange);
void doDeleteTpCertService(Exchange& exchange);
void doVerifyCertService(Exchange& exchange);
void doChangePwdService(Exchange& exchange);

}  // namespace harbseal
