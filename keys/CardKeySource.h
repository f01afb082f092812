#pragma once
// The token of a card request: the request's card session (the card lock and the
// kept card module), the card-key object of the selected reader, and keys that sign
// and decrypt on the card through that session.
#include <memory>

#include "keys/KeySource.h"
#include "keys/card/CardKeyObject.h"
#include "keys/card/MoicaSession.h"

namespace harbseal {

// What the card's token selection makes of the reader at the slot number. A request
// whose "type" names the card selects that reader, which must hold a card. One that
// the card serves whatever its type (the envelope routes) only has the reader list
// read anew: the card-key object reports a missing reader or card itself.
enum class ReaderSelection { Checked, ListedOnly };

class CardKeySource : public CardToken {
 public:
  CardKeySource(TokenRequest request, ReaderSelection readers);

  void openToken(int slotNumber) override { session_.Open(slotNumber); }
  std::optional<ErrorCode> select() override;
  void open(KeyUse use) override;

  X509* signingCertificate() const override;
  X509* encryptionCertificate() const override;
  X509* decryptionCertificate() const override { return encryptionCertificate(); }
  X509* receiverCertificate() const override { return signingCertificate(); }
  STACK_OF(X509) * trustList() const override;
  STACK_OF(X509) * caCertificates() const override;
  STACK_OF(X509) * partnerTrustList() override;
  std::string cardTypeLabel() const override;
  const CertificateInfo& signerRecord() override;

  void withPinLogin(const std::function<void()>& body) override;
  PrivateKey signingKey() override;
  PrivateKey decryptionKey() override;

  std::string signData(const std::string& data) override;
  std::string digestData(const std::string& data, std::string& algorithm) override;
  bool verifyOwnSignature(const std::string& data, const std::string& signature) override;
  std::string encryptToToken(const std::string& data) override;
  std::string decryptOnToken(const std::string& cipherText) override;

  std::string partnerStorePath() override;

  // The readers as they are now: the modules are set up again first, so that tokens
  // and readers that came or went since the last request are seen.
  DeviceList deviceList() override;

 private:
  CardKeyObject& opened() const;
  // Whose key the card holds, for the user's dialogs.
  std::string holderName() const;
  // The PIN to log in with, from the PIN supply: the user is asked for it when the
  // settings say so, never for a reader whose keypad takes the PIN (the login does not
  // use it then).
  const std::string& takePin();

  const ReaderSelection readers_;
  // Destroyed after the card-key object and every lent key: it ends the card login
  // and lets go of the card lock last.
  MoicaSession session_;
  std::unique_ptr<CardKeyObject> card_;
  // The card user's partner store, read for the first check of someone else's
  // certificate.
  std::unique_ptr<PKCS12File> partnerStore_;
};

// The partner store of a card user: the one of the first certificate folder, which is
// created when missing (and the store copied into place when it is not there).
std::string cardUserPartnerStorePath(const Settings& settings);

}  // namespace harbseal
