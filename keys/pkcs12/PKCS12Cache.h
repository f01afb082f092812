#pragma once
// A short-lived memory of decoded PKCS#12 files, like a passphrase agent's: a file
// opened with the right password stays decoded for a while, so that a page signing
// several times in a row does not pay for the password-based key derivation and the
// decryption of the file on every request.
//
// An entry is found only for the same path, the same version of the file on disk
// (device, inode, size, modification and change time, so a file rewritten in place
// or replaced by a rename is decoded again) and the same password. Passwords are not
// kept: an entry holds an HMAC of the password under a key drawn at random for this
// process, and only successful opens are stored, so a wrong password never matches
// and is answered from the file. Entries expire after the lifetime, counted from the
// decoding; the private keys are freed with OpenSSL's freeing functions, which clear
// the key's numbers, when the entry expires, when its file is seen changed or is
// written by this process, and when the cache is cleared at shutdown. A request that
// still holds a key keeps its own reference until it ends.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "keys/pkcs12/Pkcs12Protection.h"
#include "platform/Settings.h"
#include "util/OpenSslPtr.h"

namespace harbseal {

// What tells one version of a file on disk from another.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileVersion of(const struct stat& status);
  bool operator==(const FileVersion& other) const;
  bool operator!=(const FileVersion& other) const { return !(*this == other); }
  // True when neither time is later than `settle` before now.
  bool settled(std::chrono::milliseconds settle) const;
};

// The decoded contents of one file. Never changed once stored: records opened from
// it take references of their own and change only their own lists.
struct DecodedPkcs12 {
  Pkcs12Protection protection = Pkcs12Protection::legacy();
  EvpPkeyPtr privateKey;
  X509Ptr certificate;
  X509StackPtr caList;
};

class PKCS12Cache {
 public:
  static constexpr std::chrono::seconds kDefaultLifetime = kDefaultSoftTokenCacheLifetime;
  static constexpr size_t kMaxEntries = 32;
  // A file changed less than this long ago is not stored: file times advance in
  // clock ticks, and a second rewrite within the same tick (same size, in place)
  // would leave every field of the version as it was.
  static constexpr std::chrono::milliseconds kSettleTime{100};

  // The cache PKCS12File::openPkcs12 uses.
  static PKCS12Cache& instance();

  PKCS12Cache();
  // Frees every entry and ends the expiry thread.
  ~PKCS12Cache();
  PKCS12Cache(const PKCS12Cache&) = delete;
  PKCS12Cache& operator=(const PKCS12Cache&) = delete;

  // Zero (or less) turns the cache off and frees what it holds.
  void setLifetime(std::chrono::milliseconds lifetime);
  std::chrono::milliseconds lifetime() const;

  // The contents stored for this path, version and password, or null. An entry of
  // the same path for another version is freed on the way: the file has changed.
  std::shared_ptr<const DecodedPkcs12> find(const std::string& path, const FileVersion& version,
                                            const std::string& password);
  // Keeps the contents of a successful open. Does nothing while the cache is off or
  // when the file changed within kSettleTime.
  void store(const std::string& path, const FileVersion& version, const std::string& password,
             std::shared_ptr<const DecodedPkcs12> contents);
  // Frees every entry of a path (the file was written or removed).
  void forget(const std::string& path);
  // Frees everything.
  void clear();

  size_t size() const;

 private:
  using Tag = std::array<unsigned char, 32>;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string path;
    FileVersion version;
    Tag passwordTag;
    Clock::time_point expires;
    Clock::time_point lastUse;
    std::shared_ptr<const DecodedPkcs12> contents;
  };

  Tag tagOf(const std::string& password) const;
  // The caller holds mutex_ for these.
  void dropExpired(Clock::time_point now, std::vector<Entry>& dropped);
  void startExpiryThread();
  void expiryLoop();

  std::array<unsigned char, 32> hmacKey_{};
  // Keyed with hmacKey_; only copied, never used itself, so lookups share it freely.
  OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> hmacTemplate_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::milliseconds lifetime_{kDefaultLifetime};
  std::vector<Entry> entries_;
  bool stopping_ = false;
  std::thread expiryThread_;
};

}  // namespace harbseal
