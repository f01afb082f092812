#include "keys/pkcs12/PKCS12Cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace harbseal {

FileVersion FileVersion::of(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = status.st_size;
  version.modified = status.st_mtim;
  version.changed = status.st_ctim;
  return version;
}

bool FileVersion::operator==(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

bool FileVersion::settled(std::chrono::milliseconds settle) const {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  auto nanoseconds = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_nsec);
  };
  const long long latest = nanoseconds(now) - static_cast<long long>(settle.count()) * 1000000LL;
  return nanoseconds(modified) <= latest && nanoseconds(changed) <= latest;
}

PKCS12Cache& PKCS12Cache::instance() {
  // Made on first use, after OpenSSL has set itself up, so it is destroyed (and its
  // keys freed) before OpenSSL's own clean-up at exit.
  static PKCS12Cache cache;
  return cache;
}

PKCS12Cache::PKCS12Cache() {
  if (RAND_bytes(hmacKey_.data(), static_cast<int>(hmacKey_.size())) != 1) {
    throw std::runtime_error("no random bytes for the key cache");
  }
  // The keyed HMAC is set up once; each tag starts from a copy of it, so a lookup
  // does not fetch the algorithms by name again.
  OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (mac) hmacTemplate_.reset(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!hmacTemplate_ || EVP_MAC_init(hmacTemplate_.get(), hmacKey_.data(), hmacKey_.size(), params) != 1) {
    throw std::runtime_error("cannot set up the key cache's HMAC");
  }
}

PKCS12Cache::~PKCS12Cache() {
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(entries_);
  }
  wake_.notify_all();
  if (expiryThread_.joinable()) expiryThread_.join();
  OPENSSL_cleanse(hmacKey_.data(), hmacKey_.size());
}

PKCS12Cache::Tag PKCS12Cache::tagOf(const std::string& password) const {
  Tag tag{};
  size_t length = 0;
  OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mac(EVP_MAC_CTX_dup(hmacTemplate_.get()));
  if (!mac || EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(password.data()), password.size()) != 1 ||
      EVP_MAC_final(mac.get(), tag.data(), &length, tag.size()) != 1 || length != tag.size()) {
    throw std::runtime_error("cannot tag a password for the key cache");
  }
  return tag;
}

void PKCS12Cache::setLifetime(std::chrono::milliseconds lifetime) {
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lifetime_ = lifetime.count() > 0 ? lifetime : std::chrono::milliseconds(0);
    // Entries already stored keep the expiry they were given, but never outlive a
    // shorter lifetime.
    const Clock::time_point latest = Clock::now() + lifetime_;
    for (Entry& entry : entries_) entry.expires = std::min(entry.expires, latest);
    if (lifetime_.count() == 0) dropped.swap(entries_);
  }
  wake_.notify_all();
}

std::chrono::milliseconds PKCS12Cache::lifetime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lifetime_;
}

std::shared_ptr<const DecodedPkcs12> PKCS12Cache::find(const std::string& path, const FileVersion& version,
                                                       const std::string& password) {
  const Tag tag = tagOf(password);
  std::vector<Entry> dropped;  // freed after the lock is released
  std::shared_ptr<const DecodedPkcs12> found;
  std::lock_guard<std::mutex> lock(mutex_);
  if (lifetime_.count() == 0) return nullptr;
  const Clock::time_point now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->path != path) {
      ++it;
      continue;
    }
    if (it->version != version || it->expires <= now) {
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
      continue;
    }
    if (!found && CRYPTO_memcmp(it->passwordTag.data(), tag.data(), tag.size()) == 0) {
      it->lastUse = now;
      found = it->contents;
    }
    ++it;
  }
  return found;
}

void PKCS12Cache::store(const std::string& path, const FileVersion& version, const std::string& password,
                        std::shared_ptr<const DecodedPkcs12> contents) {
  if (!contents || !version.settled(kSettleTime)) return;
  const Tag tag = tagOf(password);
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lifetime_.count() == 0 || stopping_) return;
    const Clock::time_point now = Clock::now();
    // Another version of the file, or the same contents decoded twice by two requests
    // at once, gives way to the new entry.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->path == path &&
          (it->version != version || CRYPTO_memcmp(it->passwordTag.data(), tag.data(), tag.size()) == 0)) {
        dropped.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    dropExpired(now, dropped);
    if (entries_.size() >= kMaxEntries) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      dropped.push_back(std::move(*oldest));
      entries_.erase(oldest);
    }
    entries_.push_back(Entry{path, version, tag, now + lifetime_, now, std::move(contents)});
    startExpiryThread();
  }
  wake_.notify_all();
}

void PKCS12Cache::forget(const std::string& path) {
  std::vector<Entry> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->path == path) {
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void PKCS12Cache::clear() {
  std::vector<Entry> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(entries_);
}

size_t PKCS12Cache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void PKCS12Cache::dropExpired(Clock::time_point now, std::vector<Entry>& dropped) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->expires <= now) {
      dropped.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void PKCS12Cache::startExpiryThread() {
  if (!expiryThread_.joinable()) expiryThread_ = std::thread([this] { expiryLoop(); });
}

// Frees entries when they expire, not only when the next request looks, so that a
// key does not stay in memory after the user has stopped signing.
void PKCS12Cache::expiryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::vector<Entry> expired;
    dropExpired(Clock::now(), expired);
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (entries_.empty()) {
      wake_.wait(lock);
    } else {
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.expires < b.expires; });
      // A copy: the entry may be dropped (clear, a store) while this thread waits,
      // and the wait reads its deadline again when it wakes.
      const Clock::time_point until = next->expires;
      wake_.wait_until(lock, until);
    }
  }
}

}  // namespace harbseal
