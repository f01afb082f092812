// Encryption to the card and decryption on it. Both always use the card, whatever
// "type" says.
#include "services/EncryptionServices.h"

#include <memory>

#include "keys/KeySource.h"
#include "services/KeyServiceSteps.h"
#include "util/Encoding.h"
#include "util/ErrorCode.h"

namespace harbseal {
namespace {

// Reads the card's objects. A thrown error code becomes the request's error; any
// other failure records "ES0001". False then, with the success flag cleared.
bool openCardKeys(Request& request, CardToken& card) {
  try {
    card.open(KeyUse::Certificates);
    return true;
  } catch (...) {
    request.failedAt(Step{"ES0001", "MoicaImple API啟用錯誤"});
  }
  request.success = false;
  return false;
}

}  // namespace

void doEncryptService(Exchange& exchange) {
  ServiceCall call(exchange);
  Request& req = call.request();
  std::unique_ptr<CardToken> card = requestCard(exchange);
  if (!openToken(call, *card)) return;

  // They do not stop the service, but a failure leaves its code in the answer.
  req.noteFailure(card->select());
  req.noteFailure(req.dataCheck());
  try {
    if (openCardKeys(req, *card) && req.success) {
      const std::string cipherText = card->encryptToToken(req.data);
      std::string hex;
      hexUpper(cipherText, hex);
      call.data().set("cipherText", hex);
      if (cipherText.empty()) req.success = false;
      call.data().set("receiver", card->signerRecord().subjectRevDN);
    }
  } catch (const ErrorCode& error) {
    if (!error.hasCode()) throw;
    req.failed(error);
  }
  call.answer();
}

void doDecryptService(Exchange& exchange) {
  ServiceCall call(exchange);
  call.secretMember("data");
  Request& req = call.request();
  std::unique_ptr<CardToken> card = requestCard(exchange);
  if (!openToken(call, *card)) return;

  req.noteFailure(card->select());
  req.noteFailure(req.pinCheck());
  try {
    if (openCardKeys(req, *card) && req.success) {
      std::string cipherHex = req.sign;
      if (cipherHex.empty()) {
        req.noteFailure(req.cipherCheck());
        cipherHex = req.ciph;
      }
      std::string cipherText;
      hexDecode(cipherHex.c_str(), cipherText);
      std::string plain;
      try {
        plain = card->decryptOnToken(cipherText);
      } catch (const ErrorCode& failure) {
        if (failure.hasCode()) throw;
        req.keepLines(failure.lines());
      }
      if (plain.empty()) {
        req.messages.emplace_back("解密錯誤");
        req.errorCode = "ES0003";
      }
      call.data().set("data", plain);
      call.data().set("decryptResult", !plain.empty());
      call.data().set("receiver", card->signerRecord().subjectRevDN);
      req.success = !plain.empty();
    }
  } catch (const ErrorCode& error) {
    if (!error.hasCode()) throw;
    req.failed(error);
  }
  call.answer();
}

}  // namespace harbseal
