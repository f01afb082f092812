#pragma once
// The token of a request that works with the user's PKCS#12 files: the Auth file
// signs, the Conf file (the Auth file when the user has one file) decrypts, and the
// partner store's CA list is the trust list. There is no module to load and no card
// session: the password is checked when a file is opened with it. The user's password
// can be changed here (UserPasswords).
#include <memory>
#include <optional>

#include "keys/KeySource.h"
#include "keys/pkcs12/UserFiles.h"

namespace harbseal {

class FileKeySource : public KeySource, public UserPasswords {
 public:
  explicit FileKeySource(TokenRequest request) : KeySource(std::move(request)) {}
  // Writes the line that ends a request's use of its token.
  ~FileKeySource() override;

  void openToken(int slotNumber) override;
  std::optional<ErrorCode> select() override;
  void open(KeyUse use) override;

  X509* signingCertificate() const override;
  X509* encryptionCertificate() const override;
  X509* decryptionCertificate() const override;
  X509* receiverCertificate() const override { return decryptionCertificate(); }
  STACK_OF(X509) * trustList() const override;
  STACK_OF(X509) * caCertificates() const override;
  STACK_OF(X509) * partnerTrustList() override;
  std::string cardTypeLabel() const override { return kCardTypeUserFile; }
  const CertificateInfo& signerRecord() override;

  void withPinLogin(const std::function<void()>& body) override;
  PrivateKey signingKey() override;
  PrivateKey decryptionKey() override;

  std::string signData(const std::string& data) override;
  std::string digestData(const std::string& data, std::string& algorithm) override;
  bool verifyOwnSignature(const std::string& data, const std::string& signature) override;

  std::string partnerStorePath() override;

  DeviceList deviceList() override;

  void openForChange() override;
  void changePassword(const std::string& newPassword) override;

 private:
  const PKCS12File& auth() const;
  // The PIN that opens the files, from the PIN supply (the user is asked for it first
  // when the settings say so). A file's certificate cannot be read before it is
  // opened, so the key is named by its certificate folder.
  const std::string& takePin();
  // The user certificate the token selection chose.
  SelectedUser user() const { return SelectedUser{request_.slotNumber, request_.slotName}; }

  UserFiles files_;
  std::optional<CertificateInfo> signer_;
};

}  // namespace harbseal
