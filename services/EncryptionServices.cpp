// Encryption to the card and decryption on it. Both always use the card, whatever
// "type" says.
#include "services/EncryptionServices.h"

#include <memory>
#include <optional>

#include "keys/TokenSelection.h"
#include "keys/card/MoicaImple.h"
#include "keys/card/MoicaSession.h"
#include "keys/card/ReaderList.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// The card session these services work on: the request's own when it is a card
// session, else one of their own, which holds the card lock like any card session.
PKCS11Session& cardSession(Request& request, std::unique_ptr<PKCS11Session>& own) {
  if (dynamic_cast<MoicaSession*>(request.session.get())) return *request.session;
  own = std::make_unique<MoicaSession>(&request.pinTries);
  return *own;
}

// Builds the card-key object. A thrown error code becomes the request's error; any
// other failure records "ES0001". Null then, with the success flag cleared.
std::unique_ptr<MoicaImple> openCardKey(Request& request, PKCS11Session& session) {
  try {
    return std::make_unique<MoicaImple>(request.slotNumber, session);
  } catch (const ErrorCode& error) {
    request.errorCode = error.code();
  } catch (...) {
    request.record("ES0001", "MoicaImple API啟用錯誤");
  }
  request.success = false;
  return nullptr;
}

// Opens the session on the request's slot (the module must load for a slot) and
// parses the request again, which resets its answer state.
bool startCardService(ServiceCall& call, PKCS11Session& session) {
  Request& req = call.request();
  if (!call.guarded(Step{"ES0008", "讀取 CORVEXIA LIB 失敗"}, [&] { session.Open(req.slotNumber); })) return false;
  std::unique_ptr<PKCS11Session> kept = std::move(req.session);
  req.parseRequest(req.text);
  req.session = std::move(kept);
  return true;
}

// The token selection of a card request. Another "type" would select a user
// certificate file, which these services never use; the reader list is still built
// anew so that the card-key object does not read a list left by an earlier request.
void selectReader(Request& request) {
  if (dynamic_cast<MoicaSession*>(request.session.get())) {
    selectToken(request);
    return;
  }
  try {
    // The card-key object reports a missing reader or card itself, once.
    withoutErrorLinesOnFailure(buildReaderList);
  } catch (...) {
  }
}

}  // namespace

void doEncryptService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  std::unique_ptr<PKCS11Session> own;
  PKCS11Session& session = cardSession(req, own);
  if (!startCardService(call, session)) return;

  // Their results are not used, but a failure leaves its code in the answer.
  selectReader(req);
  req.dataCheck();
  try {
    std::unique_ptr<MoicaImple> card = openCardKey(req, session);
    if (card && req.success) {
      std::string cipherText;
      card->encrypt(session, req.data, cipherText, card->enciphermentPublicKey());
      std::string hex;
      hexUpper(cipherText, hex);
      call.data().set("cipherText", hex);
      if (cipherText.empty()) req.success = false;
      call.data().set("receiver", card->subjectRevDN);
    }
  } catch (const ErrorCode& error) {
    req.errorCode = error.code();
  }
  call.answerCollected();
}

void doDecryptService(Exchange& exchange) {
  ServiceCall call(exchange);
  call.secretMember("data");
  Request& req = call.request();
  std::unique_ptr<PKCS11Session> own;
  PKCS11Session& session = cardSession(req, own);
  if (!startCardService(call, session)) return;

  selectReader(req);
  req.pinCheck();
  try {
    std::unique_ptr<MoicaImple> card = openCardKey(req, session);
    if (card && req.success) {
      std::string cipherHex = req.sign;
      if (cipherHex.empty()) {
        req.cipherCheck();
        cipherHex = req.ciph;
      }
      std::string cipherText;
      hexDecode(cipherHex.c_str(), cipherText);
      std::string plain;
      const size_t length = card->decrypt(session, cipherText, plain, req.pin);
      if (length == 0) {
        req.messages.emplace_back("解密錯誤");
        req.errorCode = "ES0003";
      }
      call.data().set("data", plain);
      call.data().set("decryptResult", length > 0);
      call.data().set("receiver", card->subjectRevDN);
      req.success = length > 0;
    }
  } catch (const ErrorCode& error) {
    req.errorCode = error.code();
  }
  call.answerCollected();
}

}  // namespace harbseal
