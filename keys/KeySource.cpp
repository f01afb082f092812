#include "keys/KeySource.h"

#include "keys/CardKeySource.h"
#include "keys/FileKeySource.h"

namespace harbseal {

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : key_(other.key_), release_(std::move(other.release_)) {
  other.key_ = nullptr;
  other.release_ = nullptr;
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    reset();
    key_ = other.key_;
    release_ = std::move(other.release_);
    other.key_ = nullptr;
    other.release_ = nullptr;
  }
  return *this;
}

void PrivateKey::reset() {
  key_ = nullptr;
  if (release_) {
    // Moved out first, so that whatever the release holds (a card login) ends with it.
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

bool isCardType(const std::string& type) { return type == "2"; }

std::unique_ptr<KeySource> keySourceFor(Request& request) {
  if (isCardType(request.type)) return std::make_unique<CardKeySource>(request);
  return std::make_unique<FileKeySource>(request);
}

std::unique_ptr<KeySource> cardKeySourceFor(Request& request) { return std::make_unique<CardKeySource>(request); }

}  // namespace harbseal
