/*
 * Serves certificates, keys and signatures from a user's certificate files instead of a card. The
 * files are opened with the user's PIN for one kind of use and kept in `files_`, from which the
 * certificate getters and the key operations then read. Operations that need the user's own
 * certificate throw a logic_error when nothing is open. Private keys are fetched with the PIN
 * already held by the PIN supply, so the user is not asked again. The signer record is built on
 * first need and dropped at each new opening.
 */
#include "keys/FileKeySource.h"

#include <stdexcept>

#include "keys/TokenSelection.h"
#include "keys/pkcs12/UserCertificateList.h"
#include "pki/KeyOperations.h"
#include "platform/DialogWords.h"
#include "util/CryptoInit.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// Lends a key the file record owns: the handle takes a reference of its own.
PrivateKey lendFileKey(EVP_PKEY* key) {
  // A null key or a failed reference gives an empty handle. Otherwise the deleter gives back only
  // the reference taken here, so a lent key outlives a later change of `files_`.
  if (!key || EVP_PKEY_up_ref(key) != 1) return PrivateKey();
  return PrivateKey(key, [key] { EVP_PKEY_free(key); });
}

}  // namespace

FileKeySource::~FileKeySource() { printLog("登出卡片Corvex.OK"); }

// The slot number is not used: there is no device to open, only the crypto library to set up.
void FileKeySource::openToken(int) { initCryptoLibrary(); }

std::optional<ErrorCode> FileKeySource::select() {
  openToken(request_.slotNumber);
  return selectUserCertificateEntry(request_);
}

const std::string& FileKeySource::takePin() {
  // The empty string is the note on tries left, which the card source fills from the token's
  // flags.
  return request_.pins->take(dialogText(DialogPhrase::Certificate, {request_.slotName}), std::string());
}

void FileKeySource::open(KeyUse use) {
  // The record describes the certificate of the files opened before; without this signerRecord
  // would go on returning it.
  signer_.reset();
  const std::string& pin = takePin();
  PinTries* tries = request_.pinTries;
  switch (use) {
    case KeyUse::Digest:
    case KeyUse::OwnKey:
      files_ = openAuthFile(user(), pin, tries);
      break;
    case KeyUse::PartnerTrust:
      files_ = openAuthFile(user(), pin, tries, true);
      break;
    case KeyUse::Certificates:
      files_ = openUserFiles(user(), pin, tries, false);
      break;
    case KeyUse::Signing:
    // Opens the same files as Signing; only the card source reads less for a bare signature.
    case KeyUse::DataSigning:
      files_ = openUserFiles(user(), pin, tries, true);
      break;
    case KeyUse::Decryption:
      files_ = openDecryptionFiles(user(), pin, tries);
      break;
  }
}

const PKCS12File& FileKeySource::auth() const {
  if (!files_.auth) throw std::logic_error("the user's files are not open");
  return *files_.auth;
}

X509* FileKeySource::signingCertificate() const { return auth().certificate.get(); }

X509* FileKeySource::encryptionCertificate() const {
  // With one file the Auth certificate serves both; there is no second certificate.
  return files_.conf ? files_.conf->certificate.get() : nullptr;
}

X509* FileKeySource::decryptionCertificate() const {
  // Called for its check alone: it throws when no file is open, so the fallback to the Auth
  // certificate below has one to read.
  auth();
  return files_.conf ? files_.conf->certificate.get() : files_.auth->certificate.get();
}

STACK_OF(X509) * FileKeySource::trustList() const {
  // Null when this use opened no partner store; partnerTrustList turns that into an exception.
  return files_.partnerStore ? files_.partnerStore->caList.get() : nullptr;
}

STACK_OF(X509) * FileKeySource::partnerTrustList() {
  // Opened with the files for every use that checks a partner: no store, no trust.
  STACK_OF(X509)* trusted = trustList();
  if (!trusted) throw std::logic_error("the user's partner store was not opened");
  return trusted;
}

STACK_OF(X509) * FileKeySource::caCertificates() const { return auth().caList.get(); }

const CertificateInfo& FileKeySource::signerRecord() {
  // The reference returned stays valid until open or openForChange resets the record.
  if (!signer_) signer_.emplace(signingCertificate(), kCardTypeUserFile);
  return *signer_;
}

// Uses pin() and not takePin, so it relies on the PIN taken when the files were opened.
PrivateKey FileKeySource::signingKey() { return lendFileKey(auth().keyForPin(request_.pins->pin())); }

PrivateKey FileKeySource::decryptionKey() {
  auth();
  return lendFileKey(files_.confFile().keyForPin(request_.pins->pin()));
}

std::string FileKeySource::signData(const std::string& data) {
  std::string signature;
  // The key is used within this call only, so it is borrowed from the file record without a
  // reference of its own.
  signWithKey(signerRecord().certificate.get(), auth().keyForPin(request_.pins->pin()), data, signature);
  return signature;
}

// The algorithm name is left as the caller set it, whereas the card source fills it in.
std::string FileKeySource::digestData(const std::string& data, std::string&) {
  std::string digest;
  digestForCertificate(signerRecord().certificate.get(), data, digest);
  return digest;
}

bool FileKeySource::verifyOwnSignature(const std::string& data, const std::string& signature) {
  return verifyWithCertificate(signerRecord().certificate.get(), data, signature);
}

void FileKeySource::withPinLogin(const std::function<void()>& body) {
  // The files were opened with the PIN: it is proved already.
  auth();
  body();
}

std::string FileKeySource::partnerStorePath() {
  // Looked up by slot number and name, so the path can be had without opening the files or asking
  // for a PIN.
  std::optional<UserCertificateEntry> entry = userCertificateEntry(request_.slotNumber, request_.slotName);
  if (!entry) fail("EM0004", "憑證不存在");
  return entry->partnerStorePath;
}

void FileKeySource::openForChange() {
  // As in open, the old record must not outlive the files it was built from.
  signer_.reset();
  const std::string& pin = takePin();
  files_ = openUserFilesForChange(user(), pin, request_.pinTries);
}

void FileKeySource::changePassword(const std::string& newPassword) {
  // Works on the files held in `files_`, which openForChange fills.
  changeUserFilesPassword(files_, newPassword, request_.settings->softTokenBackups);
}

DeviceList FileKeySource::deviceList() {
  DeviceList devices;
  // Only the certificate names are filled in; the reader list stays empty, as files have no
  // readers.
  devices.certificateNames = userCertificateNames(*request_.settings);
  return devices;
}

}  // namespace harbseal
