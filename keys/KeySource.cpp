/*
 * Hands a lent key from one holder to the next and builds the token for a request. A key's release
 * runs at most once, because a move empties its source and reset clears the member before calling
 * it. Both factories test the type before they move the request away.
 */
#include "keys/KeySource.h"

#include "keys/CardKeySource.h"
#include "keys/FileKeySource.h"

namespace harbseal {

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : key_(other.key_), release_(std::move(other.release_)) {
  other.key_ = nullptr;
  // A moved-from std::function is in an unspecified state, so without this the source's destructor
  // could release again.
  other.release_ = nullptr;
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    // Ends the loan held so far, which overwriting would drop without its release.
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

namespace {

// The one "type" that names the card.
bool namesCard(const std::string& type) { return type == "2"; }

}  // namespace

Token keySourceFor(TokenRequest request) {
  if (namesCard(request.type))
    return Token{TokenKind::Card, std::make_unique<CardKeySource>(std::move(request), ReaderSelection::Checked)};
  auto files = std::make_unique<FileKeySource>(std::move(request));
  // Taken before the move; the object stays where it is, so this is valid while `keys` holds it.
  UserPasswords* passwords = files.get();
  return Token{TokenKind::UserFiles, std::move(files), passwords};
}

std::unique_ptr<CardToken> cardKeySourceFor(TokenRequest request) {
  const ReaderSelection readers = namesCard(request.type) ? ReaderSelection::Checked : ReaderSelection::ListedOnly;
  return std::make_unique<CardKeySource>(std::move(request), readers);
}

}  // namespace harbseal
