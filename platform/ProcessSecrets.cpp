#include "platform/ProcessSecrets.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <new>

namespace harbseal {
namespace {

// Room for the private parts of the keys in use at once (an RSA-2048 key takes
// about 1.3 KB) with a wide margin: a full secure heap makes key decoding fail.
constexpr size_t kSecureHeapBytes = 4 * 1024 * 1024;
constexpr size_t kSecureHeapMinimum = 32;

size_t pageRounded(size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void protectProcessSecrets() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!CRYPTO_secure_malloc_initialized()) CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimum);
}

void wipe(std::string& text) {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

LockedBuffer::LockedBuffer(size_t size) : size_(size), mapped_(pageRounded(size == 0 ? 1 : size)) {
  void* pages = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  ::mlock(pages, mapped_);
  ::madvise(pages, mapped_, MADV_DONTDUMP);
  data_ = static_cast<char*>(pages);
}

LockedBuffer::~LockedBuffer() {
  OPENSSL_cleanse(data_, mapped_);
  ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

LockedText::LockedText(std::string& text, size_t capacity) : text_(text) {
  wipe(text_);
  text_.reserve(capacity);
  locked_ = text_.data();
  length_ = text_.capacity() + 1;
  ::mlock(locked_, length_);
}

LockedText::~LockedText() {
  wipe(text_);
  ::munlock(locked_, length_);
}

}  // namespace harbseal
