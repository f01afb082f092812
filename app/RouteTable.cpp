/*
 * Maps a WebSocket request's path to the service that answers it, through one constant table.
 * findRoute gives a pointer to the matching row, and the other functions work from that row:
 * applyRouteFlag copies its variant into the request, while operationOf derives from its path
 * which phrase describes the work to the user. signsRequestData builds on that phrase, so a path's
 * spelling decides more than which service is reached. The table is not changed at run time, so it
 * needs no lock.
 */
#include "app/RouteTable.h"

#include <cctype>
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
#include "protocol/Request.h"

namespace harbseal {
namespace {

// One row per route, tried in this order: path, handler, the handler name it logs
// (as the protocol has always logged it), "func", flag, whether it tries a PIN,
// whether it works with the request's token, and its main step's code and message.
// A null handler answers like an unknown route until the service exists. A service
// that never tries a PIN, whatever the request carries, stays open to a caller that
// must wait after wrong PINs.
constexpr bool kPin = true, kNoPin = false;
// The two flags stand side by side in a row and are both plain bools, so swapped names would still
// compile. In the table a row with kPin also has kKeys, but not the reverse: "/ws/list" and
// "/ws/importCert" work with the token without trying a PIN.
constexpr bool kKeys = true, kNoKeys = false;
constexpr Step kNoStep{nullptr, nullptr};

// One handler can serve several rows: doP7SignService answers the plain, the detached and the
// S/MIME signing route, and only the flag tells them apart. The logged name is text of its own and
// cannot be derived from the function: doVerifyService logs as "doVeryService". Code that reads a
// row must allow for null: "/ws/list" has no logged name, "/ws/encrypt" has no "func", and kNoStep
// has neither code nor message. A new path needs a look at operationOf too, which picks its phrase
// from the spelling.
const Route kRoutes[] = {
    {"/ws/echo", doEchoService, "doEchoService", "echo", RouteFlag::None, kNoPin, kNoKeys, kNoStep},
    {"/ws/list", doListService, nullptr, "list", RouteFlag::None, kNoPin, kKeys, kNoStep},
    {"/ws/time", doTimeService, "doTimeService", "time", RouteFlag::None, kNoPin, kNoKeys, kNoStep},
    {"/ws/cert", doCertService, "doCertService", "cert", RouteFlag::None, kPin, kKeys, {"EM0081", "憑證內容解析失敗"}},
    {"/ws/sign", doSignService, "doSignService", "sign", RouteFlag::None, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/verify", doVerifyService, "doVeryService", "verify", RouteFlag::None, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/selfVerify", doSelfVerifyService, "doSelfVeryService", "selfVerify", RouteFlag::None, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/encrypt", doEncryptService, "doEncyService", nullptr, RouteFlag::None, kPin, kKeys, kNoStep},
    {"/ws/decrypt", doDecryptService, "doDecyService", nullptr, RouteFlag::None, kPin, kKeys, kNoStep},
    {"/ws/digest", doHashService, "doHashService", "digest", RouteFlag::None, kPin, kKeys, {"EM0082", "雜湊值計算失敗"}},
    {"/ws/QM_P7Sign", doQMSignService, "doQMSignService", "QM_P7Sign", RouteFlag::None, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/QM_P7Verify", doQMP7VerifyService, "doQMP7VeryService", "QM_P7Verify", RouteFlag::None, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/QM_Envelope", doQMEnvelopeService, "doQMEnvelopeService", "QM_Envelope", RouteFlag::None, kPin, kKeys, {"EM0088", "產生數位信封失敗"}},
    {"/ws/QM_DeEnvelope", doQMDeEnvelopeService, "doQMDeEnvelpoeService", "QM_DeEnvelope", RouteFlag::None, kPin, kKeys, {"EM0090", "數位信封拆解失敗"}},
    {"/ws/P7_Sign", doP7SignService, "doP7SignService", "P7_Sign", RouteFlag::None, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/P7_Sign_Detach", doP7SignService, "doP7SignDetachService", "P7_Sign_Detach", RouteFlag::Detached, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/P7_Verify", doP7VerifyService, "doP7VerifyService", "P7_Verify", RouteFlag::None, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/P7_Verify_Detach", doP7VerifyService, "doP7VerifyDetachService", "P7_Verify_Detach", RouteFlag::Detached, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/SMIME_Sign", doP7SignService, "doSmimeSignService", "SMIME_Sign", RouteFlag::Smime, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/SMIME_Verify", doP7VerifyService, "doSmimeVerifyService", "SMIME_Verify", RouteFlag::Smime, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/SMIME_Encrypt", doSmimeEncryptService, "doSmimeEncryptService", nullptr, RouteFlag::None, kPin, kKeys, {"EM0071", "進行資料加密, 過程錯誤"}},
    {"/ws/SMIME_Decrypt", doSmimeDecryptService, "doSmimeDecryptService", nullptr, RouteFlag::None, kPin, kKeys, {"EC0001", "解密錯誤"}},
    {"/ws/XML_EnvelopingSign", doXMLEnvelopingSignService, "doXMLEnvelopingSignService", "XML_EnvelopingSign", RouteFlag::None, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/XML_EnvelopedSign", doXMLEnvelopedSignService, "doXMLEnvelopedSignService", "XML_EnvelopedSign", RouteFlag::None, kPin, kKeys, {"EM0015", "簽章失敗"}},
    {"/ws/XML_Verify", doXMLVerifyService, "doXMLVerifyService", "XML_Verify", RouteFlag::None, kPin, kKeys, {"EM0005", "驗章失敗"}},
    {"/ws/version", doVersionService, "doVersionService", "version", RouteFlag::None, kNoPin, kNoKeys, kNoStep},
    {"/ws/listTpCert", doListTpCertService, "doListTpCretService", "listTpCert", RouteFlag::None, kNoPin, kNoKeys, {"EM0065", "選取設備無憑證"}},
    {"/ws/listTpAuthCert", doListTpAuthCertService, "doListTpAuthCretService", "listTpAuthCert", RouteFlag::None, kNoPin, kNoKeys, {"EM0065", "選取設備無憑證"}},
    {"/ws/importCert", doImportCertService, "doImportCretService", "importCert", RouteFlag::None, kNoPin, kKeys, {"EM0093", "交易夥伴憑證匯入失敗"}},
    {"/ws/listAllTpFileCert", doListAllTpFileCertService, "doListAllTpFileCretService", "listAllTpFileCert", RouteFlag::None, kNoPin, kNoKeys, {"EM0065", "選取設備無憑證"}},
    {"/ws/listUserTpCert", doListUserTpCertService, "doListUserTpCertService", "listUserTpCert", RouteFlag::None, kNoPin, kKeys, {"EM0084", "讀取交易夥伴憑證失敗"}},
    {"/ws/delTpCert", doDeleteTpCertService, "doDeleteTpCretService", "delTpCert", RouteFlag::None, kNoPin, kNoKeys, {"EM0094", "憑證刪除失敗"}},
    {"/ws/verifyCert", doVerifyCertService, "doVerifyCertService", "verifyCert", RouteFlag::None, kNoPin, kNoKeys, {"EM0016", "憑證鍊驗證失敗"}},
    {"/ws/QM_Login", doLoginService, "doLoginService", "QM_Login", RouteFlag::None, kPin, kKeys, {"EM0081", "憑證內容解析失敗"}},
    {"/ws/chgPwd", doChangePwdService, "doChangePwdService", "chgPwd", RouteFlag::None, kPin, kKeys, {"EM0056", "更改密碼發生錯誤"}},
    {"/ws/origins", doOriginsService, "doOriginsService", "origins", RouteFlag::OwnPagesOnly, kNoPin, kNoKeys, {"EH0006", "無法寫入來源核准檔"}},
    {"/ws/status", doStatusService, "doStatusService", "status", RouteFlag::None, kNoPin, kNoKeys, kNoStep},
};

}  // namespace

// The whole URI must equal the path, letter case included: "/ws/Sign" or "/ws/sign?a=1" finds
// nothing and gives null, which the caller has to handle. The pointer leads into the static table,
// so it stays valid while the program runs and must not be deleted.
const Route* findRoute(const std::string& uri) {
  for (const Route& route : kRoutes)
    if (uri == route.path) return &route;
  return nullptr;
}

// Only sets fields and does not clear them, so a request should come here with both still false.
// Rows flagged None or OwnPagesOnly leave it unchanged.
void applyRouteFlag(const Route& route, Request& request) {
  if (route.flag == RouteFlag::Detached) request.detached = true;
  if (route.flag == RouteFlag::Smime) request.smime = true;
}

// The order of the words matters because several can fit one path. "/ws/QM_DeEnvelope" also
// contains "envelope", so "deenvelope" stands first; "/ws/XML_EnvelopedSign" contains both
// "envelope" and "sign", so "xml_" stands before them; and "/ws/verifyCert" is taken as checking a
// signature because "verify" comes before "cert".
DialogPhrase operationOf(const Route& route) {
  // Told by the route's name, first match: the envelope routes also sign, the
  // verifying routes open the user's files only to check partners' signatures.
  static const struct {
    const char* part;
    DialogPhrase words;
  } kWords[] = {
      {"chgpwd", DialogPhrase::ChangePassword},
      {"login", DialogPhrase::LogIn},
      {"xml_verify", DialogPhrase::CheckXmlSignature},
      {"xml_", DialogPhrase::SignXml},
      {"deenvelope", DialogPhrase::OpenEnvelope},
      {"decrypt", DialogPhrase::DecryptMessage},
      {"envelope", DialogPhrase::SignAndEncrypt},
      {"encrypt", DialogPhrase::EncryptMessage},
      {"verify", DialogPhrase::CheckSignature},
      {"sign", DialogPhrase::SignData},
      {"digest", DialogPhrase::ComputeDigest},
      {"cert", DialogPhrase::ReadCertificates},
  };
  std::string path = route.path;
  // The words are in lower case while paths mix cases, as in "/ws/SMIME_Encrypt". The cast keeps a
  // negative char away from tolower, where it would be undefined.
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& entry : kWords)
    if (path.find(entry.part) != std::string::npos) return entry.words;
  // Reached by paths that contain none of the words, such as "/ws/list", "/ws/echo" and
  // "/ws/status".
  return DialogPhrase::UseKey;
}

std::string operationInWords(const Route& route) { return dialogText(operationOf(route)); }

// Follows from the phrase, not from a column of the table: rewording kWords or renaming a path can
// change the answer. "/ws/QM_Envelope" counts because it signs as well as encrypts, while
// "/ws/QM_Login" and "/ws/digest" do not.
bool signsRequestData(const Route& route) {
  const DialogPhrase operation = operationOf(route);
  return operation == DialogPhrase::SignData || operation == DialogPhrase::SignXml ||
         operation == DialogPhrase::SignAndEncrypt;
}

// With routesEnd, gives the table as a half-open range in row order; the end pointer must not be
// read through.
const Route* routesBegin() { return std::begin(kRoutes); }
const Route* routesEnd() { return std::end(kRoutes); }

}  // namespace harbseal
