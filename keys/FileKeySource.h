#pragma once
// The token of a request that works with the user's PKCS#12 files: the Auth file
// signs, the Conf file (the Auth file when the user has one file) decrypts, and the
// partner store's CA list is the trust list. There is no module to load and no card
// session: the password is checked when a file is opened with it.
#include <memory>
#include <optional>

#include "keys/KeySource.h"
#include "keys/pkcs12/UserFiles.h"

namespace harbseal {

class FileKeySource : public KeySource {
 public:
  explicit FileKeySource(TokenRequest request) : KeySource(std::move(request)) {}
  // Writes the line that ends a request's use of its token.
  ~FileKeySource() override;

  void openToken(int slotNumber) override;
  std::optional<ErrorCode> select() override;
  bool keysOnCard() const override { return false; }
  void open(KeyUse use) override;

  X509* signingCertificate() const override;
  X509* encryptionCertificate() const override;
  X509* decryptionCertificate() const override;
  X509* receiverCertificate() const override { return decryptionCertificate(); }
  STACK_OF(X509) * trustList() const override;
  std::string cardTypeLabel() const override { return kCardTypeUserFile; }
  const CertificateInfo& signerRecord() override;

  bool verifiesChains() const override { return true; }
  bool answersSigningCertificate() const override { return false; }
  bool passwordChangeable() const override { return true; }
  STACK_OF(X509) * caCertificates() const override;
  bool servesXmlSignatures() const override { return true; }

  void withPinLogin(const std::function<void()>& body) override;
  PrivateKey signingKey() override;
  PrivateKey decryptionKey() override;

  std::string signData(const std::string& data) override;
  std::string digestData(const std::string& data, std::string& algorithm) override;
  bool verifyOwnSignature(const std::string& data, const std::string& signature) override;
  // The envelope routes always use the card: never asked of the user's files.
  std::string encryptToToken(const std::string& data) override;
  std::string decryptOnToken(const std::string& cipherText) override;

  std::string partnerStorePath() override;
  void changePassword(const std::string& newPassword) override;

  DeviceList deviceList() override;

  // The opened files, for the services that change them.
  UserFiles& files() { return files_; }

 private:
  const PKCS12File& auth() const;
  // The user certificate the token selection chose.
  SelectedUser user() const { return SelectedUser{request_.slotNumber, request_.slotName}; }

  UserFiles files_;
  std::optional<CertificateInfo> signer_;
};

}  // namespace harbseal
