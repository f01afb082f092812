#include "keys/card/CardKeyObject.h"

#include "keys/card/CardSessionGuards.h"
#include "keys/card/ModuleContext.h"
#include "keys/card/MoicaSession.h"
#include "keys/card/ReaderList.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

unsigned pointerText(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }


}  // namespace

void CardCertFree::operator()(X509* cert) const noexcept {
  if (cert) FreeCert(cert);
}

void CardKeyFree::operator()(EVP_PKEY* key) const noexcept {
  if (key) FreeKey(key);
}

CardKeyObject::CardKeyObject(int slot, MoicaSession& session, CardRead read) : slotNumber(slot) {
  ReaderList& readers = readerList();
  if (readers.empty()) buildReaderList();
  if (slot < 0 || static_cast<size_t>(slot) >= readers.size()) fail("EM0066", "找不到讀卡機設備");
  reader = readers[static_cast<size_t>(slot)].get();
  if (reader->moicaId.empty()) fail("EM0008", "不支援此種憑證");

  printLog("讀取設備MOICA 讀取設備數量....");
  std::vector<ModuleSlot> slots;
  uint32_t result = moduleSlotIds(moduleContext(), slots);
  const uint32_t count = static_cast<uint32_t>(slots.size());
  printLog("讀取設備MOICA 讀取設備數量.%d, %x", static_cast<int>(count), result);
  uint32_t present = static_cast<uint32_t>(slot) < count ? IsTokenPresent(slots[slot].library, slots[slot].id) : 0;
  printLog("測試MOICA是否在READER中, %d, %x", slot, result | present);

  // The login looks the slot up and makes its module the request's.
  const int opened = session.LoginNoPin();
  PKCS11* library = &selectedLibrary(moduleContext());
  if (opened == 0) printLog("card token: %s", tokenUri(moduleContext().selected).c_str());
  printLog("登入MOICA, 讀取憑證與KEY, %d, %x, %x", slot, 0u, static_cast<unsigned>(opened));
  const bool all = read == CardRead::AllCertificates;
  X509* cert = nullptr;
  if (all && GetEnciphermentCert(library, &cert) == 0) enciphermentCert.reset(cert);
  cert = nullptr;
  if (GetSignatureCert(library, &cert) == 0) signatureCert.reset(cert);

  certificates.reset(sk_X509_new_null());
  store.reset(X509_STORE_new());
  if (!certificates || !store) {
    if (opened == 0) session.LogoutNoPin();
    throw std::bad_alloc();
  }
  uint32_t certCount = 0;
  uint32_t lastResult = 0;
  if (all && GetCertNum(library, &certCount) == 0) {
    for (uint32_t index = 0; index < certCount; ++index) {
      unsigned char id[256];
      uint32_t idLength = sizeof id;
      if (GetCertID(library, index, id, &idLength) != 0) continue;
      X509* found = nullptr;
      lastResult = GetCert(library, id, idLength, &found);
      if (lastResult != 0 || !found) continue;
      // Read by the token library, so given back to it; the store and the stack
      // keep references of their own.
      CardCertPtr owned(found);
      X509_STORE_add_cert(store.get(), found);
      X509_up_ref(found);
      if (!sk_X509_push(certificates.get(), found)) X509_free(found);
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

EVP_PKEY* CardKeyObject::enciphermentPublicKey() {
  if (!keyxPublicKey && enciphermentCert) keyxPublicKey.reset(X509_get_pubkey(enciphermentCert.get()));
  printLog("讀取MOICA中憑證getKeyxPublicKey, %d,%x", slotNumber, pointerText(keyxPublicKey.get()));
  return keyxPublicKey.get();
}

}  // namespace harbseal
