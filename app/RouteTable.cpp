#include "app/RouteTable.h"

#include <iterator>

#include "protocol/InfoServices.h"

namespace harbseal {
namespace {

// One row per route, tried in this order. A null handler answers like an unknown
// route until the service exists.
const Route kRoutes[] = {
    {"/ws/echo", RouteFlag::None, doEchoService},
    {"/ws/list", RouteFlag::None, nullptr},
    {"/ws/time", RouteFlag::None, doTimeService},
    {"/ws/cert", RouteFlag::None, nullptr},
    {"/ws/sign", RouteFlag::None, nullptr},
    {"/ws/verify", RouteFlag::None, nullptr},
    {"/ws/selfVerify", RouteFlag::None, nullptr},
    {"/ws/encrypt", RouteFlag::None, nullptr},
    {"/ws/decrypt", RouteFlag::None, nullptr},
    {"/ws/digest", RouteFlag::None, nullptr},
    {"/ws/QM_P7Sign", RouteFlag::None, nullptr},
    {"/ws/QM_P7Verify", RouteFlag::None, nullptr},
    {"/ws/QM_Envelope", RouteFlag::None, nullptr},
    {"/ws/QM_DeEnvelope", RouteFlag::None, nullptr},
    {"/ws/P7_Sign", RouteFlag::None, nullptr},
    {"/ws/P7_Sign_Detach", RouteFlag::Detached, nullptr},
    {"/ws/P7_Verify", RouteFlag::None, nullptr},
    {"/ws/P7_Verify_Detach", RouteFlag::Detached, nullptr},
    {"/ws/SMIME_Sign", RouteFlag::Smime, nullptr},
    {"/ws/SMIME_Verify", RouteFlag::Smime, nullptr},
    {"/ws/SMIME_Encrypt", RouteFlag::None, nullptr},
    {"/ws/SMIME_Decrypt", RouteFlag::None, nullptr},
    {"/ws/XML_EnvelopingSign", RouteFlag::None, nullptr},
    {"/ws/XML_EnvelopedSign", RouteFlag::None, nullptr},
    {"/ws/XML_Verify", RouteFlag::None, nullptr},
    {"/ws/version", RouteFlag::None, doVersionService},
    {"/ws/listTpCert", RouteFlag::None, nullptr},
    {"/ws/listTpAuthCert", RouteFlag::None, nullptr},
    {"/ws/importCert", RouteFlag::None, nullptr},
    {"/ws/listAllTpFileCert", RouteFlag::None, nullptr},
    {"/ws/listUserTpCert", RouteFlag::None, nullptr},
    {"/ws/delTpCert", RouteFlag::None, nullptr},
    {"/ws/verifyCert", RouteFlag::None, nullptr},
    {"/ws/QM_Login", RouteFlag::None, nullptr},
    {"/ws/chgPwd", RouteFlag::None, nullptr},
};

}  // namespace

const Route* findRoute(const std::string& uri) {
  for (const Route& route : kRoutes)
    if (uri == route.path) return &route;
  return nullptr;
}

const Route* routesBegin() { return std::begin(kRoutes); }
const Route* routesEnd() { return std::end(kRoutes); }

}  // namespace harbseal
