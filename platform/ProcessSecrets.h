#pragma once
// Keeping secrets out of what the process leaves behind: core dumps, other
// processes' debuggers, swap, freed memory.
#include <cstddef>
#include <string>

namespace harbseal {

// Made once at start, before any key is decoded: the process is not dumpable (no
// core file, no ptrace by the user's other processes, /proc/PID/mem for root only),
// and OpenSSL keeps the private parts of keys (the decoded keys the PKCS#12 cache
// holds among them) in its secure heap, which is locked in memory (mlock) and left
// out of core dumps (MADV_DONTDUMP).
void protectProcessSecrets();

// Overwrites the text's bytes (including any spare capacity) before it is freed.
void wipe(std::string& text);

// Memory of its own pages, locked (never swapped) and left out of core dumps, wiped
// and unmapped when the object goes: for a secret on its way in (a PIN read from a
// dialog). Locking is best effort: above the process's limit of locked memory the
// pages stay unlocked.
class LockedBuffer {
 public:
  explicit LockedBuffer(size_t size);
  ~LockedBuffer();
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t size_;
  size_t mapped_;
};

// A text that holds a secret in locked memory: its buffer is made at least
// `capacity` bytes and locked, so that assigning a secret of up to that length
// never moves it. Wiped and unlocked when the object goes.
class LockedText {
 public:
  LockedText(std::string& text, size_t capacity);
  ~LockedText();
  LockedText(const LockedText&) = delete;
  LockedText& operator=(const LockedText&) = delete;

 private:
  std::string& text_;
  const void* locked_;
  size_t length_;
};

}  // namespace harbseal
