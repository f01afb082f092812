#include "keys/CardKeySource.h"

#include <filesystem>
#include <stdexcept>

#include "keys/card/CardSessionGuards.h"
#include "keys/card/CardBackedKey.h"
#include "keys/card/CardModules.h"
#include "keys/card/pkcs11/TokenFailure.h"
#include "keys/TokenSelection.h"
#include "keys/card/ReaderList.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "platform/DialogWords.h"
#include "platform/ProcessSecrets.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// A PIN login that a lent card key keeps open; the PIN is its own copy, wiped when
// the login has ended.
struct HeldLogin {
  std::string pin;
  std::unique_ptr<PinLogin> login;
  HeldLogin(MoicaSession& session, const std::string& p) : pin(p), login(std::make_unique<PinLogin>(session, pin)) {}
  ~HeldLogin() {
    login.reset();
    wipe(pin);
  }
};

// What the card's PIN flags tell of the tries left, for the PIN dialog.
std::string triesNote(uint32_t flags) {
  // The flags' counterparts of the answers EM0072 and EM0073.
  if (flags & CKF_USER_PIN_FINAL_TRY) return dialogText(DialogPhrase::OneTryLeft);
  if (flags & CKF_USER_PIN_COUNT_LOW) return dialogText(DialogPhrase::TwoTriesLeft);
  return std::string();
}

// The operations of a lent card key: they run in the login the key holds, on the key
// found in it.
class LentCardKey : public CardKeyOperations {
 public:
  LentCardKey(std::shared_ptr<HeldLogin> held, MoicaSession& session, CardPrivateKey key)
      : held_(std::move(held)), session_(session), key_(key) {}

  std::string signDigest(int digestNid, const std::string& digest) override {
    pkcs11::Session* card = session_.cardSession();
    if (!card) throw pkcs11::TokenFailure(CKR_USER_NOT_LOGGED_IN, "C_SignInit");
    try {
      return signDigestOnCard(*card, key_, digestNid, digest, contextLoginFor(session_, held_->pin));
    } catch (const pkcs11::TokenFailure& failure) {
      printLog("C_Sign err=%x", static_cast<unsigned>(failure.result()));
      session_.noteFailure(failure, session_.selected());
      throw;
    }
  }
  std::string decrypt(const std::string& cipherText) override {
    pkcs11::Session* card = session_.cardSession();
    if (!card) throw pkcs11::TokenFailure(CKR_USER_NOT_LOGGED_IN, "C_DecryptInit");
    try {
      return decryptOnCard(*card, key_, cipherText, contextLoginFor(session_, held_->pin));
    } catch (const pkcs11::TokenFailure& failure) {
      session_.noteFailure(failure, session_.selected());
      throw;
    }
  }

 private:
  std::shared_ptr<HeldLogin> held_;
  MoicaSession& session_;
  CardPrivateKey key_;
};

// A key of the card, signing or decrypting in a login that lasts until the key is
// given back. An empty handle when the card has no such key.
PrivateKey lendCardKey(MoicaSession& session, const CardKeyObject& card, const std::string& pin, bool forSignature) {
  X509* cert = forSignature ? card.signatureCert.get() : card.enciphermentCert.get();
  // The formats that decrypt with the encipherment key carry RSA key blocks.
  if (!forSignature && cert) failUnlessRsa(X509_get0_pubkey(cert));
  auto held = std::make_shared<HeldLogin>(session, pin);
  std::optional<CardPrivateKey> key;
  try {
    key = card.privateKey(session, forSignature);
  } catch (const pkcs11::TokenFailure& failure) {
    session.noteFailure(failure, session.selected());
  }
  if (!key || !cert) return PrivateKey();
  EvpPkeyPtr lent = makeCardBackedKey(X509_get0_pubkey(cert), std::make_shared<LentCardKey>(held, session, *key));
  if (!lent) return PrivateKey();
  EVP_PKEY* raw = lent.release();
  // The key is freed before the login ends.
  return PrivateKey(raw, [held, raw] { EVP_PKEY_free(raw); });
}

}  // namespace

std::string cardUserPartnerStorePath(const Settings& settings) {
  std::vector<std::string> folders = findCertificateFolders(settings);
  if (folders.empty()) fail("EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證");
  std::filesystem::create_directories(folders.front());
  std::string storePath = partnerStorePathOf(folders.front());
  printLog("Read Parnter Cert. Path:  %s", storePath.c_str());
  std::error_code ignored;
  if (!std::filesystem::exists(storePath, ignored)) ensurePartnerStore(storePath, SearchLines::Console);
  return storePath;
}

std::optional<ErrorCode> CardKeySource::select() {
  try {
    openToken(request_.slotNumber);
  } catch (const ErrorCode& error) {
    if (!error.hasCode()) throw;
    return error;
  }
  if (readers_ == ReaderSelection::Checked) {
    if (std::optional<ErrorCode> failure = selectReaderEntry(request_.slotNumber, session_)) return failure;
    // A reader whose keypad takes the PIN needs none from the request.
    if (session_.onPinPad()) request_.pins->takenOnKeypad();
    return std::nullopt;
  }
  try {
    // The card-key object reports a missing reader or card itself, once: the lines
    // of this failure go with it.
    buildReaderList(session_);
  } catch (...) {
  }
  return std::nullopt;
}

CardKeySource::CardKeySource(TokenRequest request, ReaderSelection readers)
    : CardToken(std::move(request)), readers_(readers), session_(request_.pinTries) {
  session_.setPinPadNotice([this] { return request_.pins->pinPadNotice(holderName()); });
}

std::string CardKeySource::holderName() const {
  if (card_ && !card_->record.subjectCN.empty()) return card_->record.subjectCN;
  return dialogText(DialogPhrase::CardInReader, {std::to_string(request_.slotNumber)});
}

const std::string& CardKeySource::takePin() {
  if (session_.onPinPad()) return request_.pins->pin();
  return request_.pins->take(holderName(), triesNote(session_.tokenFlags()));
}

void CardKeySource::open(KeyUse use) {
  if (!session_.readersListed()) {
    // No token selection ran first (the envelope routes that always use the card): the
    // readers are listed here, so that a missing reader is answered as such.
    try {
      buildReaderList(session_);
    } catch (const ErrorCode& failure) {
      if (failure.hasCode()) throw;
      failAfter(failure.lines(), "EM0066", "找不到讀卡機設備");
    } catch (...) {
      fail("EM0066", "找不到讀卡機設備");
    }
  }
  // A bare signature needs the signature certificate alone; every other use reads all
  // of the card's certificates.
  const CardRead read = use == KeyUse::DataSigning ? CardRead::SignatureCertificate : CardRead::AllCertificates;
  card_ = std::make_unique<CardKeyObject>(request_.slotNumber, session_, read);
}


CardKeyObject& CardKeySource::opened() const {
  if (!card_) throw std::logic_error("the card key source is not open");
  return *card_;
}

X509* CardKeySource::signingCertificate() const { return opened().signatureCert.get(); }
X509* CardKeySource::encryptionCertificate() const { return opened().enciphermentCert.get(); }
STACK_OF(X509) * CardKeySource::trustList() const { return opened().certificates.get(); }

STACK_OF(X509) * CardKeySource::partnerTrustList() {
  if (!partnerStore_) {
    const std::string path = partnerStorePath();
    std::vector<std::string> opening;
    try {
      partnerStore_ = PKCS12File::openPkcs12(path, "");
    } catch (const ErrorCode& failure) {
      if (failure.hasCode()) throw;
      opening = failure.lines();
    } catch (const std::exception&) {
    }
    if (!partnerStore_) {
      // A store that cannot be read trusts no one: its own line first, then the
      // lines of the failed opening.
      std::vector<std::string> lines{reportMessage("交易夥伴憑證不存在或無合法的交易夥伴憑證")};
      lines.insert(lines.end(), opening.begin(), opening.end());
      throw ErrorCode("EM0020", std::move(lines));
    }
  }
  return partnerStore_->caList.get();
}

STACK_OF(X509) * CardKeySource::caCertificates() const { return opened().certificates.get(); }
std::string CardKeySource::cardTypeLabel() const { return opened().record.cardType; }
const CertificateInfo& CardKeySource::signerRecord() { return opened().record; }

void CardKeySource::withPinLogin(const std::function<void()>& body) {
  const std::string& pin = takePin();
  PinLogin login(session_, pin);
  body();
}

PrivateKey CardKeySource::signingKey() {
  const CardKeyObject& card = opened();
  const std::string& pin = takePin();
  return lendCardKey(session_, card, pin, true);
}

PrivateKey CardKeySource::decryptionKey() {
  const CardKeyObject& card = opened();
  const std::string& pin = takePin();
  return lendCardKey(session_, card, pin, false);
}

std::string CardKeySource::signData(const std::string& data) {
  std::string signature;
  CardKeyObject& card = opened();
  const std::string& pin = takePin();
  card.sign(session_, data, signature, pin);
  return signature;
}

std::string CardKeySource::digestData(const std::string& data, std::string& algorithm) {
  std::string digest;
  if (opened().digest(data, digest) > 0) algorithm = CardKeyObject::moicaDigestName(card_->record.signatureAlgorithmId);
  return digest;
}

bool CardKeySource::verifyOwnSignature(const std::string& data, const std::string& signature) {
  CardKeyObject& card = opened();
  printLog("Test Self sign and verify it api at=%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&card)));
  return card.verify(session_, data, signature, card.signatureCert.get());
}

std::string CardKeySource::encryptToToken(const std::string& data) {
  CardKeyObject& card = opened();
  std::string cipherText;
  card.encrypt(session_, data, cipherText, card.enciphermentPublicKey());
  return cipherText;
}

std::string CardKeySource::decryptOnToken(const std::string& cipherText) {
  std::string plain;
  CardKeyObject& card = opened();
  const std::string& pin = takePin();
  card.decrypt(session_, cipherText, plain, pin);
  return plain;
}

std::string CardKeySource::partnerStorePath() { return cardUserPartnerStorePath(*request_.settings); }

DeviceList CardKeySource::deviceList() {
  refreshFixedSlotModules();
  buildReaderList(session_);
  DeviceList devices;
  devices.readers = readerInfos(session_);
  return devices;
}

}  // namespace harbseal
