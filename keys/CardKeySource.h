#pragma once
// The key source of a card request: the card-key object of the selected reader,
// keys that sign and decrypt on the card through the request's card session.
#include <memory>

#include "keys/KeySource.h"
#include "keys/card/MoicaImple.h"

namespace harbseal {

class CardKeySource : public KeySource {
 public:
  explicit CardKeySource(Request& request) : request_(request) {}

  Step openingStep() const override { return Step{"ES0007", "MoicaImple API啟用錯誤1"}; }
  void open(KeyUse use) override;

  X509* signingCertificate() const override;
  X509* encryptionCertificate() const override;
  X509* decryptionCertificate() const override { return encryptionCertificate(); }
  X509* receiverCertificate() const override { return signingCertificate(); }
  STACK_OF(X509) * trustList() const override;
  std::string cardTypeLabel() const override;
  const CertificateInfo& signerRecord() override;

  bool verifiesChains() const override { return false; }
  const char* digestEngine() const override { return "MOICA"; }
  bool answersSigningCertificate() const override { return true; }
  bool passwordChangeable() const override { return false; }
  STACK_OF(X509) * caCertificates() const override;
  bool servesXmlSignatures() const override { return false; }

  PrivateKey signingKey(const std::string& pin) override;
  PrivateKey decryptionKey(const std::string& pin) override;

  std::string signData(const std::string& data, const std::string& pin) override;
  std::string digestData(const std::string& data, std::string& algorithm) override;
  bool verifyOwnSignature(const std::string& data, const std::string& signature) override;

  std::string partnerStorePath() override;
  Step partnerStoreStep() const override { return Step{"EM0084", "讀取交易夥伴憑證失敗"}; }
  void changePassword(const std::string& newPassword) override;

  std::string deviceList() override;
  Step deviceListStep() const override;
  Step deviceListAnswerStep() const override;

  // The card-key object, for card-only services; null before open.
  MoicaImple* card() { return card_.get(); }

 private:
  MoicaImple& opened() const;

  Request& request_;
  std::unique_ptr<MoicaImple> card_;
};

// The partner store of a card user: the one of the first certificate folder, which is
// created when missing (and the store copied into place when it is not there).
std::string cardUserPartnerStorePath(const Settings& settings);

}  // namespace harbseal
