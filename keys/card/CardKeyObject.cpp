#include "keys/card/CardKeyObject.h"

#include <map>
#include <mutex>

#include "corvexia/CorvexiaBasic.h"
#include "keys/card/CardSessionGuards.h"
#include "keys/card/pkcs11/TokenFailure.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

const std::string kSignatureId = "SIGN";
const std::string kEnciphermentId = "KEYX";
constexpr unsigned char kSignatureUsage = 0x80;
constexpr unsigned char kEnciphermentUsage = 0x30;
// The certificates a DER encoding was parsed into, shared by the requests that read
// the same card: parsing a certificate costs more than reading it from the card.
constexpr size_t kCachedCertificates = 32;

unsigned pointerText(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// A certificate from its DER bytes, parsed once per process for the same bytes.
X509Ptr certificateFromDer(const std::vector<unsigned char>& der) {
  static std::mutex mutex;
  static std::map<std::string, X509Ptr> parsed;
  std::string key(der.begin(), der.end());
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = parsed.find(key);
    if (found != parsed.end()) return shareCert(found->second.get());
  }
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return X509Ptr();
  std::lock_guard<std::mutex> lock(mutex);
  if (parsed.size() >= kCachedCertificates) parsed.clear();
  parsed.emplace(std::move(key), shareCert(cert.get()));
  return cert;
}

// The certificate an object holds; null when its value is no certificate.
X509Ptr readCertificate(pkcs11::Session& session, CK_OBJECT_HANDLE object) {
  const std::vector<unsigned char> value = session.attribute(object, CKA_VALUE, 4096);
  return value.empty() ? X509Ptr() : certificateFromDer(value);
}

// The key usage of a certificate when it is exactly one byte; -1 otherwise.
int keyUsageByte(X509* cert) {
  OpenSslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)));
  if (!usage || ASN1_STRING_length(usage.get()) != 1) return -1;
  return ASN1_STRING_get0_data(usage.get())[0];
}

// The certificate of a role: the object with the role's CKA_ID, else the first
// certificate whose key usage is exactly the role's, else the first that allows the
// role's use at all (a signature certificate that is also for non-repudiation, as
// most are on cards whose objects carry other IDs). Its object's CKA_ID goes to `id`.
X509Ptr roleCertificate(pkcs11::Session& session, const std::string& roleId, unsigned char usage, std::string& id) {
  for (CK_OBJECT_HANDLE object : session.findObjects(CKO_CERTIFICATE, &roleId)) {
    if (X509Ptr cert = readCertificate(session, object)) {
      id = roleId;
      return cert;
    }
    break;
  }
  X509Ptr allowing;
  CK_OBJECT_HANDLE allowingObject = CK_INVALID_HANDLE;
  for (CK_OBJECT_HANDLE object : session.findObjects(CKO_CERTIFICATE)) {
    X509Ptr cert = readCertificate(session, object);
    if (!cert) continue;
    const int usageByte = keyUsageByte(cert.get());
    if (usageByte == usage) {
      const std::vector<unsigned char> objectId = session.attribute(object, CKA_ID);
      id.assign(objectId.begin(), objectId.end());
      return cert;
    }
    if (!allowing && usageByte >= 0 && (usageByte & usage) != 0) {
      allowing = std::move(cert);
      allowingObject = object;
    }
  }
  if (allowing) {
    const std::vector<unsigned char> objectId = session.attribute(allowingObject, CKA_ID);
    id.assign(objectId.begin(), objectId.end());
  }
  return allowing;
}

}  // namespace

void failUnlessRsa(EVP_PKEY* key) {
  if (key && !EVP_PKEY_is_a(key, "RSA")) fail("EH0011", "此卡片的金鑰為橢圓曲線金鑰，此格式只能使用 RSA 金鑰");
}

std::function<void()> contextLoginFor(MoicaSession& session, const std::string& pin) {
  return [&session, &pin] {
    pkcs11::Session* card = session.cardSession();
    if (!card) throw pkcs11::TokenFailure(CKR_USER_NOT_LOGGED_IN, "C_Login(CKU_CONTEXT_SPECIFIC)");
    printLog("context-specific login on slot %u", static_cast<unsigned>(card->slot()));
    card->loginContextSpecific(pin, session.onPinPad());
  };
}

CardKeyObject::CardKeyObject(int slot, MoicaSession& session, CardRead read) : slotNumber(slot) {
  ReaderList& readers = session.readers();
  if (readers.empty()) buildReaderList(session);
  if (slot < 0 || static_cast<size_t>(slot) >= readers.size()) fail("EM0066", "找不到讀卡機設備");
  reader = readers[static_cast<size_t>(slot)].get();
  if (reader->moicaId.empty()) fail("EM0008", "不支援此種憑證");

  printLog("讀取設備MOICA 讀取設備數量....");
  std::vector<CardSlot> slots;
  const uint32_t result = session.readSlots(slots);
  const uint32_t count = static_cast<uint32_t>(slots.size());
  printLog("讀取設備MOICA 讀取設備數量.%d, %x", static_cast<int>(count), result);
  printLog("測試MOICA是否在READER中, %d, %x", slot, result | (reader->isReady ? 1u : 0u));

  // The public session looks the slot up and makes its module the request's.
  const int opened = session.LoginNoPin();
  if (opened == 0) printLog("card token: %s", tokenUri(session, session.selected()).c_str());
  printLog("登入MOICA, 讀取憑證與KEY, %d, %x, %x", slot, 0u, static_cast<unsigned>(opened));
  const bool all = read == CardRead::AllCertificates;

  certificates.reset(sk_X509_new_null());
  store.reset(X509_STORE_new());
  if (!certificates || !store) {
    if (opened == 0) session.LogoutNoPin();
    throw std::bad_alloc();
  }
  uint32_t lastResult = 0;
  if (pkcs11::Session* card = session.cardSession(); opened == 0 && card) {
    try {
      if (all) enciphermentCert = roleCertificate(*card, kEnciphermentId, kEnciphermentUsage, enciphermentId);
      signatureCert = roleCertificate(*card, kSignatureId, kSignatureUsage, signatureId);
      if (all) {
        for (CK_OBJECT_HANDLE object : card->findObjects(CKO_CERTIFICATE)) {
          X509Ptr found = readCertificate(*card, object);
          if (!found) continue;
          X509_STORE_add_cert(store.get(), found.get());
          if (sk_X509_push(certificates.get(), found.get())) found.release();
        }
      }
    } catch (const pkcs11::TokenFailure& failure) {
      lastResult = markedResult(failure.result());
      session.noteFailure(failure, session.selected());
    }
  }
  if (signatureCert) X509_STORE_add_cert(store.get(), signatureCert.get());
  if (enciphermentCert) X509_STORE_add_cert(store.get(), enciphermentCert.get());
  // Only the public session this constructor opened is closed here.
  if (opened == 0) session.LogoutNoPin();
  printLog("登出MOICA, %d, %x", slot, lastResult);

  record = CertificateInfo(signatureCert.get(), reader->cardType);
}

std::string CardKeyObject::moicaDigestName(int number) {
  const char* name = "SHA256";
  if (number == 5) name = "MD5";
  else if (number == 6 || number == 65) name = "SHA1";
  else if (number == 66) name = "SHA512";
  printLog("回應DIGEST %d:%s", number, name);
  return name;
}

int CardKeyObject::signingMechanism() const {
  if (record.signatureAlgorithmId == NID_sha1WithRSAEncryption) return CORVEXIA_MECH_SHA1_RSA_PKCS;
  if (record.signatureAlgorithmId == NID_sha256WithRSAEncryption) return CORVEXIA_MECH_SHA256_RSA_PKCS;
  return record.signatureAlgorithmId;
}

int CardKeyObject::signingDigest(CK_KEY_TYPE keyType) const {
  const int mechanism = signingMechanism();
  if (keyType != CKK_EC) {
    if (mechanism == CORVEXIA_MECH_SHA1_RSA_PKCS) return NID_sha1;
    if (mechanism == CORVEXIA_MECH_SHA256_RSA_PKCS) return NID_sha256;
    return NID_undef;
  }
  int digest = NID_undef;
  int publicKey = NID_undef;
  if (OBJ_find_sigid_algs(record.signatureAlgorithmId, &digest, &publicKey) && digest != NID_undef) return digest;
  return NID_sha256;
}

std::optional<CardPrivateKey> CardKeyObject::privateKey(MoicaSession& session, bool forSignature) const {
  pkcs11::Session* card = session.cardSession();
  if (!card) return std::nullopt;
  const std::string& id = forSignature ? signatureId : enciphermentId;
  if (id.empty()) return std::nullopt;
  return findPrivateKey(*card, id);
}

EVP_PKEY* CardKeyObject::enciphermentPublicKey() {
  if (!keyxPublicKey && enciphermentCert) keyxPublicKey.reset(X509_get_pubkey(enciphermentCert.get()));
  printLog("讀取MOICA中憑證getKeyxPublicKey, %d,%x", slotNumber, pointerText(keyxPublicKey.get()));
  return keyxPublicKey.get();
}

}  // namespace harbseal
