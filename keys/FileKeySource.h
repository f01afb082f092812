#pragma once
// The key source of a request that works with the user's PKCS#12 files: the Auth file
// signs, the Conf file (the Auth file when the user has one file) decrypts, and the
// partner store's CA list is the trust list.
#include <memory>
#include <optional>

#include "keys/KeySource.h"
#include "keys/pkcs12/UserFiles.h"

namespace harbseal {

class FileKeySource : public KeySource {
 public:
  explicit FileKeySource(Request& request) : request_(request) {}

  Step openingStep() const override { return Step{"EM0014", "憑證讀取錯誤"}; }
  void open(KeyUse use) override;

  X509* signingCertificate() const override;
  X509* encryptionCertificate() const override;
  X509* decryptionCertificate() const override;
  X509* receiverCertificate() const override { return decryptionCertificate(); }
  STACK_OF(X509) * trustList() const override;
  std::string cardTypeLabel() const override { return kCardTypeUserFile; }
  const CertificateInfo& signerRecord() override;

  bool verifiesChains() const override { return true; }
  const char* digestEngine() const override { return "OPENSSL"; }
  bool answersSigningCertificate() const override { return false; }
  bool passwordChangeable() const override { return true; }
  STACK_OF(X509) * caCertificates() const override;
  bool servesXmlSignatures() const override { return true; }

  PrivateKey signingKey(const std::string& pin) override;
  PrivateKey decryptionKey(const std::string& pin) override;

  std::string signData(const std::string& data, const std::string& pin) override;
  std::string digestData(const std::string& data, std::string& algorithm) override;
  bool verifyOwnSignature(const std::string& data, const std::string& signature) override;

  std::string partnerStorePath() override;
  Step partnerStoreStep() const override { return Step{"EM0014", "憑證讀取錯誤"}; }
  void changePassword(const std::string& newPassword) override;

  std::string deviceList() override;
  Step deviceListStep() const override;
  Step deviceListAnswerStep() const override;

  // The opened files, for the services that change them.
  UserFiles& files() { return files_; }

 private:
  const PKCS12File& auth() const;

  Request& request_;
  UserFiles files_;
  std::optional<CertificateInfo> signer_;
};

}  // namespace harbseal
