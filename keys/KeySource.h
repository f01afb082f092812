#pragma once
// The key interface: the token of one request, the card in a reader ("type" "2") or
// the user's PKCS#12 files (any other type), with its certificates and keys. A handler
// of a route that uses keys makes the request's token once with keySourceFor, from the
// token's own record of the request (TokenRequest); it lives until the handler
// returns. The factory is the one place that reads "type": it tells which kind of
// token it made, and the services choose their steps and codes by that kind once,
// where they make the token. What only one kind offers is an interface of its own:
// the card's raw envelope operations (CardToken), the user's password change
// (UserPasswords).
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/TokenRequest.h"
#include "keys/card/ReaderList.h"
#include "keys/pkcs12/PKCS12File.h"
#include "pki/CertificateInfo.h"
#include "util/ErrorCode.h"

namespace harbseal {

// A private key lent for the operations of one step. A card key signs and decrypts
// on the card, so its handle keeps the PIN login open until it is released.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(EVP_PKEY* key, std::function<void()> release) : key_(key), release_(std::move(release)) {}
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() { reset(); }

  EVP_PKEY* get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  void reset();

 private:
  EVP_PKEY* key_ = nullptr;
  std::function<void()> release_;
};

// What a service opens the token for; the user's files are opened as far as needed.
enum class KeyUse {
  Digest,          // the signing certificate only (the Auth file)
  Certificates,    // both certificates
  Signing,         // both certificates and the trust list (the partner store)
  DataSigning,     // the signing certificate and its key, with the trust list where the
                   // token's certificates are checked before they sign (files): "/ws/sign"
  Decryption,      // as Signing, and the user's files must hold a separate Conf file
  OwnKey,          // the signing certificate and its key only (the Auth file)
  PartnerTrust,    // the signing certificate, which proves the PIN, and the trust list
};

// What the device list shows of a token kind: the readers with their cards (the card),
// or the names of the user certificates (the user's files), in list order.
struct DeviceList {
  std::vector<ReaderInfo> readers;
  std::vector<std::string> certificateNames;
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;

  // Binds the token to a slot and makes the token layer ready: for the card, the
  // first call takes the card lock, held until the token is gone, and loads the card
  // module when it is not loaded ("ES0008" thrown when it cannot be loaded for a
  // slot other than -1).
  virtual void openToken(int slotNumber) = 0;
  // The token selection, a request check: opens the token on its slot and selects
  // the reader or the user certificate that the request's "slot" names; on success
  // slotNumber() is the position to use. Gives the failure it found, or none.
  [[nodiscard]] virtual std::optional<ErrorCode> select() = 0;
  // The slot the token works on: the reader's position, or after the token selection
  // the user certificate's position in the user certificate list.
  int slotNumber() const { return request_.slotNumber; }

  // Reads the token's certificates; opens the user's files with the PIN the token's
  // PIN supply gives. Throws error codes after their error lines.
  virtual void open(KeyUse use) = 0;

  // Null when the token has no such certificate.
  virtual X509* signingCertificate() const = 0;
  virtual X509* encryptionCertificate() const = 0;
  // The certificate of the key decryptionKey lends: the Conf certificate (the Auth
  // certificate when the user has one file) or the card's encipherment certificate.
  virtual X509* decryptionCertificate() const = 0;
  // The certificate that names the user as the receiver of an opened envelope: the
  // Conf certificate for files, the card's signature certificate (the card-key
  // object's own record) for the card.
  virtual X509* receiverCertificate() const = 0;
  // The certificates the token's and partners' certificates are checked against:
  // the partner store's CA list for files (when opened for signing), the card's own
  // certificates for the card.
  virtual STACK_OF(X509)* trustList() const = 0;
  // The trust list every signature of someone else is checked against, whatever the
  // token: the CA list of the token user's partner store (partnerStorePath). The
  // user's files read it when opened for signing; the card reads its user's store on
  // the first call. Throws "EM0020" when there is no store.
  virtual STACK_OF(X509)* partnerTrustList() = 0;
  // The CA certificates the token carries beside its own: the Auth file's CA list,
  // the card's certificates. Null when there are none.
  virtual STACK_OF(X509)* caCertificates() const = 0;
  // The card-type label of the records built from this token's certificates.
  virtual std::string cardTypeLabel() const = 0;
  // The record of the signing certificate (the card-key object for the card).
  virtual const CertificateInfo& signerRecord() = 0;

  // The operations that need the PIN take it from the token's PIN supply, the card
  // just before it logs in (the user is asked then, when the settings say so).

  // Runs `body` while the PIN proves the token's holder: within a card login (a
  // refused PIN throws the card's code); the user's files were opened with it.
  virtual void withPinLogin(const std::function<void()>& body) = 0;

  // The private keys as OpenSSL keys for the PIN. The card checks the PIN by its
  // login (throwing the card's codes); a file key is lent only for the password the
  // file opened with. An empty handle when there is no key.
  virtual PrivateKey signingKey() = 0;
  virtual PrivateKey decryptionKey() = 0;

  // The token's own raw operations, as the token does them.
  // Signs `data`; empty when the token made no signature.
  virtual std::string signData(const std::string& data) = 0;
  // Digests `data` with the token's digest; may name the algorithm in `algorithm`.
  // Empty when the digest failed.
  virtual std::string digestData(const std::string& data, std::string& algorithm) = 0;
  // Checks a signature made with the token's own signing key.
  virtual bool verifyOwnSignature(const std::string& data, const std::string& signature) = 0;

  // The partner store of the token's user: the user certificate's own store for
  // files; for the card, the store of the first certificate folder, created when
  // missing. Opened with the empty password.
  virtual std::string partnerStorePath() = 0;

  // The device list of the token kind.
  virtual DeviceList deviceList() = 0;

 protected:
  explicit KeySource(TokenRequest request) : request_(std::move(request)) {}

  TokenRequest request_;
};

// The card of the envelope routes, which always use the card: besides what every
// token does, it encrypts to its own encipherment certificate and decrypts with that
// key, as the card does it.
class CardToken : public KeySource {
 public:
  // Encrypts `data` to the card's encipherment certificate (throws "EM0071" or
  // "EM0077"); empty when nothing came out.
  virtual std::string encryptToToken(const std::string& data) = 0;
  // Decrypts with the card's encipherment key for the PIN. A decryption that fails
  // raises a failure without a code, with its error lines.
  virtual std::string decryptOnToken(const std::string& cipherText) = 0;

 protected:
  using KeySource::KeySource;
};

// The change of the user's password, which protects the user's files and is changed
// by rewriting them; a card's PIN is the card's own business, so only the token of the
// user's files offers it.
class UserPasswords {
 public:
  virtual ~UserPasswords() = default;

  // Opens the user's files for a change of their password, with the PIN: the change
  // locks of both files are taken before they are opened and held until the token
  // goes. Throws error codes after their error lines.
  virtual void openForChange() = 0;
  // Gives the files opened for the change the new password (each backed up first).
  // Throws the codes of the save.
  virtual void changePassword(const std::string& newPassword) = 0;
};

// The two kinds of token.
enum class TokenKind { Card, UserFiles };

// The token of a request as the factory made it: the token, which kind it is, and the
// user's password change where the kind offers one (the user's files; null for the
// card). The password change is the token itself, seen through that interface.
struct Token {
  TokenKind kind;
  std::unique_ptr<KeySource> keys;
  UserPasswords* passwords = nullptr;
};

// The token of the request's "type": the card for exactly "2", the user's PKCS#12
// files for anything else. What the record points to (the settings, the PIN tries,
// whatever the PIN supply reads) must outlive the token.
Token keySourceFor(TokenRequest request);
// The card, whatever "type" says (the envelope routes always use the card).
std::unique_ptr<CardToken> cardKeySourceFor(TokenRequest request);

}  // namespace harbseal
