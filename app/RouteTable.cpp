#include "app/RouteTable.h"

#include <cstring>
#include <iterator>

#include "services/InfoServices.h"
#include "services/DeviceListService.h"
#include "services/KeyServices.h"
#include "services/PartnerListServices.h"
#include "services/VerifyServices.h"
#include "services/EncryptionServices.h"
#include "services/CmsServices.h"
#include "services/MaintenanceServices.h"
#include "services/QmServices.h"
#include "services/XmlServices.h"
#include "services/OriginServices.h"

namespace harbseal {
namespace {

// One row per route, tried in this order. A null handler answers like an unknown
// route until the service exists.
const Route kRoutes[] = {
    {"/ws/echo", RouteFlag::None, doEchoService},
    {"/ws/list", RouteFlag::None, doListService},
    {"/ws/time", RouteFlag::None, doTimeService},
    {"/ws/cert", RouteFlag::None, doCertService},
    {"/ws/sign", RouteFlag::None, doSignService},
    {"/ws/verify", RouteFlag::None, doVeryService},
    {"/ws/selfVerify", RouteFlag::None, doSelfVeryService},
    {"/ws/encrypt", RouteFlag::None, doEncyService},
    {"/ws/decrypt", RouteFlag::None, doDecyService},
    {"/ws/digest", RouteFlag::None, doHashService},
    {"/ws/QM_P7Sign", RouteFlag::None, doQMSignService},
    {"/ws/QM_P7Verify", RouteFlag::None, doQMP7VeryService},
    {"/ws/QM_Envelope", RouteFlag::None, doQMEnvelopeService},
    {"/ws/QM_DeEnvelope", RouteFlag::None, doQMDeEnvelpoeService},
    {"/ws/P7_Sign", RouteFlag::None, doP7SignService},
    {"/ws/P7_Sign_Detach", RouteFlag::Detached, doP7SignService},
    {"/ws/P7_Verify", RouteFlag::None, doP7VerifyService},
    {"/ws/P7_Verify_Detach", RouteFlag::Detached, doP7VerifyService},
    {"/ws/SMIME_Sign", RouteFlag::Smime, doP7SignService},
    {"/ws/SMIME_Verify", RouteFlag::Smime, doP7VerifyService},
    {"/ws/SMIME_Encrypt", RouteFlag::None, doSmimeEncryptService},
    {"/ws/SMIME_Decrypt", RouteFlag::None, doSmimeDecryptService},
    {"/ws/XML_EnvelopingSign", RouteFlag::None, doXMLEnvelopingSignService},
    {"/ws/XML_EnvelopedSign", RouteFlag::None, doXMLEnvelopedSignService},
    {"/ws/XML_Verify", RouteFlag::None, doXMLVerifyService},
    {"/ws/version", RouteFlag::None, doVersionService},
    {"/ws/listTpCert", RouteFlag::None, doListTpCretService},
    {"/ws/listTpAuthCert", RouteFlag::None, doListTpAuthCretService},
    {"/ws/importCert", RouteFlag::None, doImportCretService},
    {"/ws/listAllTpFileCert", RouteFlag::None, doListAllTpFileCretService},
    {"/ws/listUserTpCert", RouteFlag::None, doListUserTpCertService},
    {"/ws/delTpCert", RouteFlag::None, doDeleteTpCretService},
    {"/ws/verifyCert", RouteFlag::None, doVerifyCertService},
    {"/ws/QM_Login", RouteFlag::None, doLoginService},
    {"/ws/chgPwd", RouteFlag::None, doChangePwdService},
    {"/ws/origins", RouteFlag::None, doOriginsService},
    {"/ws/status", RouteFlag::None, doStatusService},
};

// Services that never try a PIN, whatever the request carries: a caller that must
// wait after wrong PINs may still use them. Every other service counts as trying
// the PIN of a request that has one.
const char* const kPinFreeRoutes[] = {
    "/ws/echo",     "/ws/list",           "/ws/time",          "/ws/version", "/ws/listTpCert",
    "/ws/listTpAuthCert", "/ws/listAllTpFileCert", "/ws/listUserTpCert", "/ws/importCert",
    "/ws/delTpCert", "/ws/verifyCert", "/ws/origins", "/ws/status",
};

}  // namespace

const Route* findRoute(const std::string& uri) {
  for (const Route& route : kRoutes)
    if (uri == route.path) return &route;
  return nullptr;
}

void applyRouteFlag(const Route& route, Request& request) {
  if (route.flag == RouteFlag::Detached) request.detached = true;
  if (route.flag == RouteFlag::Smime) request.smime = true;
}

bool routeTriesPin(const Route& route) {
  for (const char* path : kPinFreeRoutes)
    if (std::strcmp(route.path, path) == 0) return false;
  return true;
}

const Route* routesBegin() { return std::begin(kRoutes); }
const Route* routesEnd() { return std::end(kRoutes); }

}  // namespace harbseal
