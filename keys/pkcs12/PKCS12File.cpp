#include "keys/pkcs12/PKCS12File.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "keys/guard/KeyPinAttempt.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "pki/CertificateInfo.h"
#include "platform/AtomicFile.h"
#include "util/CryptoInit.h"
#include "util/ErrorCode.h"
#include "util/Log.h"

namespace harbseal {
namespace {

struct FileCloser {
  void operator()(FILE* file) const noexcept {
    if (file) std::fclose(file);
  }
};

std::string oneLineSubject(X509* cert) {
  char buffer[512] = {0};
  X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
  return buffer;
}

void loadAlgorithmsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    printLog("載入所需模組:OpenSSL_add_all_algorithms, OpenSSL_add_all_ciphers, "
             "OpenSSL_add_all_digests");
    initCryptoLibrary();
  });
}

// Decodes the opened file with the password. Throws "EM0043" or "EM0006" after its
// error line; `parsed` receives the decoded structure.
std::shared_ptr<const DecodedPkcs12> decodeFile(FILE* file, const std::string& path, const std::string& password,
                                                PinTries* pinTries, Pkcs12Ptr& parsed) {
  parsed.reset(d2i_PKCS12_fp(file, nullptr));
  if (!parsed) {
    ERR_clear_error();
    fail("EM0043", "憑證金鑰毀損:%s", path.c_str());
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  if (PKCS12_parse(parsed.get(), password.c_str(), &key, &cert, &cas) != 1) {
    ERR_clear_error();
    // A user's password that the file refuses is a guess for the throttle; the empty
    // password of a partner store is none.
    if (pinTries && !password.empty()) pinTries->refused();
    fail("EM0006", "憑證密碼錯誤:%s", path.c_str());
  }
  auto decoded = std::make_shared<DecodedPkcs12>();
  decoded->protection = Pkcs12Protection::of(parsed.get());
  decoded->privateKey.reset(key);
  decoded->certificate.reset(cert);
  decoded->caList.reset(cas ? cas : sk_X509_new_null());
  if (!decoded->caList) throw std::bad_alloc();
  return decoded;
}

// A new stack holding its own reference to every certificate of `list`.
X509StackPtr shareList(const STACK_OF(X509) * list) {
  X509StackPtr copy(sk_X509_new_null());
  if (!copy) throw std::bad_alloc();
  for (int i = 0; i < sk_X509_num(list); ++i) {
    X509Ptr reference = shareCert(sk_X509_value(list, i));
    if (!sk_X509_push(copy.get(), reference.get())) throw std::bad_alloc();
    reference.release();
  }
  return copy;
}

}  // namespace

std::unique_ptr<PKCS12File> PKCS12File::openPkcs12(const std::string& path, const std::string& password,
                                                   PinTries* pinTries) {
  loadAlgorithmsOnce();
  printLog("讀取PKCS12檔案:%s", path.c_str());
  PKCS12Cache& cache = PKCS12Cache::instance();

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    cache.forget(path);
    // No code of its own: the caller answers a missing file with its step's code.
    throw ErrorCode::uncoded("PKCS#12 file does not exist", 0, {reportMessage("憑證不存在:%s", path.c_str())});
  }
  if (!(status.st_mode & S_IRUSR)) fail("EM0068", "憑證無法讀取, 無讀取權限:%s", path.c_str());
  // A user's password is a guess against this file, whichever caller sends it.
  std::optional<KeyPinAttempt> attempt;
  if (!password.empty()) attempt.emplace(pkcs12KeyName(path, status));

  // A file decoded before, unchanged since and opened with the same password is
  // taken from the cache without being opened again.
  auto record = std::make_unique<PKCS12File>();
  std::shared_ptr<const DecodedPkcs12> decoded =
      S_ISREG(status.st_mode) ? cache.find(path, FileVersion::of(status), password) : nullptr;
  const bool fromCache = decoded != nullptr;
  bool versioned = false;
  FileVersion version;
  if (!fromCache) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) fail("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
    // The version of the file actually opened: a rename over the path after this
    // point does not change what is read here, nor the version it is remembered under.
    struct stat opened {};
    versioned = ::fstat(fileno(file.get()), &opened) == 0 && S_ISREG(opened.st_mode);
    if (versioned) version = FileVersion::of(opened);
    try {
      decoded = decodeFile(file.get(), path, password, pinTries, record->parsed);
    } catch (const ErrorCode& error) {
      if (attempt && error.code() == "EM0006") attempt->refused();
      throw;
    }
  }
  if (pinTries && !password.empty()) pinTries->accepted();
  if (attempt) attempt->accepted();

  // Records share the decoded key and certificates but own their lists, which the
  // partner store services change.
  if (decoded->privateKey) EVP_PKEY_up_ref(decoded->privateKey.get());
  record->privateKey.reset(decoded->privateKey.get());
  record->certificate = shareCert(decoded->certificate.get());
  record->caList = shareList(decoded->caList.get());
  record->store.reset(X509_STORE_new());
  if (!record->store) throw std::bad_alloc();
  for (int i = 0; i < sk_X509_num(record->caList.get()); ++i) {
    X509_STORE_add_cert(record->store.get(), sk_X509_value(record->caList.get(), i));
  }
  ERR_clear_error();  // duplicates in the store are no failure

  if (!password.empty()) {
    if (!record->privateKey) fail("EM0025", "憑證內無金鑰:%s", path.c_str());
    if (!record->certificate) fail("EM0070", "憑證讀取失敗，憑證尚未發回:%s", path.c_str());
    record->signatureAlgorithmId = X509_get_signature_nid(record->certificate.get());
    printLog("P12檔案alogrithm=%x, %s\n", record->signatureAlgorithmId,
             OBJ_nid2ln(record->signatureAlgorithmId));
    record->publicKey.reset(X509_get_pubkey(record->certificate.get()));
  }
  // Only a file that opened completely is remembered.
  if (!fromCache && versioned) cache.store(path, version, password, decoded);
  record->path = path;
  record->password = password;
  record->protection = decoded->protection;
  return record;
}

std::string PKCS12File::encode(const std::string& friendlyName) const {
  std::string nameToUse = friendlyName;
  if (nameToUse.empty() && certificate) {
    nameToUse = CertificateInfo(certificate.get(), kCardTypePkcs12).subjectCN;
  }
  if (nameToUse.empty()) nameToUse = "Quellmar";

  Pkcs12Ptr created = createProtectedPkcs12(password, nameToUse, privateKey.get(), certificate.get(),
                                            caList.get(), protection);
  if (!created) {
    ERR_clear_error();
    fail("EM0031", "建立憑證失敗");
  }
  unsigned char* der = nullptr;
  int length = i2d_PKCS12(created.get(), &der);
  OpenSslMemPtr<unsigned char> derOwner(der);
  if (length <= 0) {
    ERR_clear_error();
    fail("EM0031", "建立憑證失敗");
  }
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length));
}

bool PKCS12File::save(const std::string& targetPath, const std::string& friendlyName) {
  // The file holds a key or the certificates its user trusts: its owner's alone.
  if (!writePrivateFileAtomically(targetPath, encode(friendlyName))) failUnwritable(targetPath, errno);
  // The decoded copies of the old file go now, not when they expire.
  PKCS12Cache::instance().forget(targetPath);
  printLog("P12存回存成功:%s", targetPath.c_str());
  return true;
}

void failUnwritable(const std::string& path, int systemError) {
  if (systemError == 0) fail("EM0096", "檔案無寫入權限:%s", path.c_str());
  fail("EM0096", "檔案無寫入權限:%s: %s", path.c_str(), std::strerror(systemError));
}

bool PKCS12File::addCaCert(X509* cert) {
  if (!cert) return false;
  printLog("加入憑證:%s", oneLineSubject(cert).c_str());
  if (!caList) caList.reset(sk_X509_new_null());
  if (!store) store.reset(X509_STORE_new());
  X509Ptr reference = shareCert(cert);
  if (!sk_X509_push(caList.get(), reference.get())) return false;
  reference.release();
  X509_STORE_add_cert(store.get(), cert);
  ERR_clear_error();
  return true;
}

bool PKCS12File::removeCaCert(X509* cert) {
  if (!cert) return false;
  printLog("移除憑證:%s", oneLineSubject(cert).c_str());
  if (!caList) return false;
  const std::string serial = serialNumberHex(cert);
  for (int i = 0; i < sk_X509_num(caList.get()); ++i) {
    if (serialNumberHex(sk_X509_value(caList.get(), i)) == serial) {
      X509_free(sk_X509_delete(caList.get(), i));
      return true;
    }
  }
  return false;
}

EVP_PKEY* PKCS12File::keyForPin(const std::string& pin) const {
  return pin == password ? privateKey.get() : nullptr;
}

}  // namespace harbseal
