#include "services/InfoServices.h"

#include <openssl/crypto.h>

#include "protocol/AnswerJson.h"
#include "keys/card/CardModule.h"
#include "platform/OriginPolicy.h"
#include "util/CryptoInit.h"
#include "util/Log.h"

namespace harbseal {

void doEchoService(Exchange& exchange) {
  ServiceCall call(exchange);
  call.data().set("echo", exchange.request.text);
  call.answer();
}

void doTimeService(Exchange& exchange) {
  ServiceCall call(exchange);
  call.data().set("ts", localTimestamp());
  call.answer();
}

void doVersionService(Exchange& exchange) {
  // The card module is loaded if it is there, for its description; a missing module
  // is no error here.
  withCardModuleDescription([&](const std::string& description) {
    ServiceCall call(exchange);
    call.data().set("version", std::string(HARBSEAL_VERSION));
    try {
      call.data().set("hiCOS", description.empty() ? std::string("HiCOS3 Not installed") : description);
    } catch (...) {
      call.data().set("hiCOS", std::string("HiCOS3 Tool not installed."));
    }
    initCryptoLibrary();
    call.data().set("pkcs12", std::string(OpenSSL_version(OPENSSL_VERSION)));
    printLog("登出卡片Corvex.OK");
    call.answer();
  });
}

void doStatusService(Exchange& exchange) {
  ServiceCall call(exchange);
  const Request& req = call.request();
  call.data().set("name", std::string("Harbseal"));
  // A page whose origin cannot be approved (a sandboxed frame, a local file: "null")
  // could be any site hiding its own: it learns that the agent is there, no more.
  if (!req.hasOrigin || normalizeOrigin(req.origin)) {
    const Caller caller = originPolicy().classify(req.hasOrigin, req.origin);
    call.data().set("version", std::string(HARBSEAL_VERSION));
    const bool approved = caller != Caller::RefusedPage;
    call.data().set("approved", approved);
    // A page not approved yet learns whether its next call asks the user in the
    // agent's dialog, or whether the user must approve it on the console first.
    if (!approved) call.data().set("asks", approvalIsAsked(originPolicy(), *req.settings, *normalizeOrigin(req.origin)));
  }
  call.answer();
}

}  // namespace harbseal
