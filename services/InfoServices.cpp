#include "services/InfoServices.h"

#include <openssl/crypto.h>

#include "protocol/AnswerJson.h"
#include "keys/card/CardModule.h"
#include "keys/SessionFactory.h"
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
  // Opening a card session without a slot loads the card module if it is there and
  // records its description; a missing module is no error here.
  std::unique_ptr<PKCS11Session> card = createTokenSession("2");
  card->Open(-1);

  ServiceCall call(exchange);
  call.data().set("version", std::string(HARBSEAL_VERSION));
  try {
    std::string description = moduleDescription();
    call.data().set("hiCOS", description.empty() ? std::string("HiCOS3 Not installed") : description);
  } catch (...) {
    call.data().set("hiCOS", std::string("HiCOS3 Tool not installed."));
  }
  initCryptoLibrary();
  call.data().set("pkcs12", std::string(OpenSSL_version(OPENSSL_VERSION)));
  printLog("登出卡片Corvex.OK");
  call.answer();
}

}  // namespace harbseal
