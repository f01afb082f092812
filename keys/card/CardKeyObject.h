#pragma once
// The card-key object of a card request: what a card request reads from the card in
// the selected reader (its signature and encipherment certificates and the others it
// holds, with the record of the signature certificate) and the card operations that
// use the card's keys.
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "keys/card/CardSigning.h"
#include "keys/card/MoicaSession.h"
#include "keys/card/ReaderList.h"
#include "pki/CertificateInfo.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

// What the card-key object reads from the card: the signature certificate alone (a
// bare signature), or every certificate the card holds.
enum class CardRead { SignatureCertificate, AllCertificates };

// The certificates read. The stack holds a reference to each of them, so nothing read
// from the card outlives the object.
struct CardKeyObject {
  // The record of the signature certificate, with the reader's card type.
  CertificateInfo record;
  X509Ptr signatureCert;
  X509Ptr enciphermentCert;
  // The CKA_ID of each certificate's object, which names its private key too.
  std::string signatureId;
  std::string enciphermentId;
  EvpPkeyPtr signPublicKey;
  EvpPkeyPtr keyxPublicKey;
  ReaderRecord* reader = nullptr;  // not owned: an entry of the session's reader list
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
  // The digest a bare signature of the card's key is made with: SHA-1 or SHA-256 for
  // an RSA key as the certificate's algorithm says (none for other algorithms); for an
  // EC key the certificate's digest, SHA-256 when it names none. NID_undef for none.
  int signingDigest(CK_KEY_TYPE keyType) const;

  // The private key of the signature or encipherment certificate in the session's
  // open (logged-in) card session; none when the card has no such key.
  std::optional<CardPrivateKey> privateKey(MoicaSession& session, bool forSignature) const;

  // The card operations. digest needs no card access.
  size_t digest(const std::string& data, std::string& out) const;
  size_t sign(MoicaSession& session, const std::string& data, std::string& out, const std::string& pin);
  bool verify(MoicaSession& session, const std::string& data, const std::string& signature, X509* cert);
  size_t encrypt(MoicaSession& session, const std::string& data, std::string& out, EVP_PKEY* publicKey);
  size_t decrypt(MoicaSession& session, const std::string& cipherText, std::string& out, const std::string& pin);

  // The encipherment certificate's public key, cached; null without that certificate.
  EVP_PKEY* enciphermentPublicKey();
};

// "EH0011" when `key` is an EC key: the card's RSA PKCS#1 v1.5 encryption and the
// formats built on it take RSA keys only.
void failUnlessRsa(EVP_PKEY* key);

// The context-specific login of a key that asks for its PIN before each use: on the
// reader's keypad when it has one, else with `pin`.
std::function<void()> contextLoginFor(MoicaSession& session, const std::string& pin);

}  // namespace harbseal
