#pragma once
// The card-key object of a card request: what a card request reads from the card in
// the selected reader (its signature and encipherment certificates and the others it
// holds, with the record of the signature certificate) and the card operations that
// use the card's keys.
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "pki/CertificateInfo.h"
#include "keys/card/MoicaSession.h"
#include "keys/card/ReaderList.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

// A certificate or key handed out by the token library, given back to it.
struct CardCertFree {
  void operator()(X509* cert) const noexcept;
};
struct CardKeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
using CardCertPtr = std::unique_ptr<X509, CardCertFree>;
using CardKeyPtr = std::unique_ptr<EVP_PKEY, CardKeyFree>;

// What the card-key object reads from the card: the signature certificate alone (a
// bare signature), or every certificate the card holds.
enum class CardRead { SignatureCertificate, AllCertificates };

// The certificates read by index. The stack holds a reference to each of them, so
// nothing read from the card outlives the object.
struct CardKeyObject {
  // The record of the signature certificate, with the reader's card type.
  CertificateInfo record;
  CardCertPtr signatureCert;
  CardCertPtr enciphermentCert;
  EvpPkeyPtr signPublicKey;
  EvpPkeyPtr keyxPublicKey;
  ReaderRecord* reader = nullptr;  // not owned: an entry of the reader list
  int slotNumber = -1;
  X509StorePtr store;
  X509StackPtr certificates;

  // Reads the card in the reader at `slotNumber` through `session`: the certificates
  // `read` names (without the encipherment certificate and the others, their members
  // stay empty). Throws "EM0066" for a position outside the reader list and "EM0008"
  // for a reader without a readable card; the reader list's own failures pass on.
  CardKeyObject(int slotNumber, MoicaSession& session, CardRead read = CardRead::AllCertificates);
  CardKeyObject(const CardKeyObject&) = delete;
  CardKeyObject& operator=(const CardKeyObject&) = delete;

  // The card's digest name for a signature-algorithm identifier or a signing
  // mechanism: 5 MD5, 6 and 65 SHA1, 66 SHA512, anything else SHA256.
  static std::string moicaDigestName(int number);
  // The signing mechanism for the signature certificate's algorithm: SHA-1 and
  // SHA-256 with RSA map to their PKCS#11 mechanisms, other identifiers stay.
  int signingMechanism() const;

  // The card operations. digest needs no card access.
  size_t digest(const std::string& data, std::string& out) const;
  size_t sign(MoicaSession& session, const std::string& data, std::string& out, const std::string& pin);
  bool verify(MoicaSession& session, const std::string& data, const std::string& signature, X509* cert);
  size_t encrypt(MoicaSession& session, const std::string& data, std::string& out, EVP_PKEY* publicKey);
  size_t decrypt(MoicaSession& session, const std::string& cipherText, std::string& out, const std::string& pin);

  // The encipherment certificate's public key, cached; null without that certificate.
  EVP_PKEY* enciphermentPublicKey();
};

}  // namespace harbseal
