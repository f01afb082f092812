#pragma once
// One PKCS#11 module file, loaded and initialised for as long as the object lives:
// the constructor loads the file and calls C_Initialize, the destructor C_Finalize
// and unloads it. The agent keeps one object per module file for the whole process
// and sets it up again only when it reports that it lost its state or its file
// changed. Its lock serialises the requests that use the module: a login is shared
// by every session of the module's token, so one request at a time holds it, and no
// one holds it while waiting for the user.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace harbseal::pkcs11 {

class Module {
 public:
  // Loads `path` (dlopen, RTLD_NOW | RTLD_LOCAL) and initialises it with the OS's
  // locking. Throws TokenFailure: CKR_FUNCTION_FAILED when the file cannot be loaded
  // or has no function list, else C_Initialize's result.
  explicit Module(std::string path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The file the loader mapped (the search's result for a bare name); empty when it
  // cannot be named.
  const std::string& mappedFile() const noexcept { return mappedFile_; }
  CK_FUNCTION_LIST& functions() const noexcept { return *functions_; }

  // Held by a request while it uses the module (recursive: the steps of one request
  // nest). Never held while a dialog waits.
  std::recursive_mutex& lock() noexcept { return lock_; }

  // C_Finalize now, for an owner that reports how the module ended: C_Finalize's
  // answer, CKR_OK when this object has nothing left to finalise. The file is
  // unloaded with the object, except after a refusal other than
  // CKR_CRYPTOKI_NOT_INITIALIZED: threads of the module's own may still run then, so
  // its code stays mapped.
  CK_RV finalize() noexcept;

  // C_Finalize and C_Initialize again, the file staying loaded: for a module that
  // lost its state, or one that shows tokens made or deleted only when it is set up
  // again. Each set-up counts one generation. Hold lock().
  void reinitialize();
  uint64_t generation() const noexcept { return generation_; }

  // The module's own description (C_GetInfo's libraryDescription, blank-trimmed).
  std::string description() const;
  // C_GetSlotList(FALSE): every slot, with or without a token.
  std::vector<CK_SLOT_ID> slots() const;
  CK_SLOT_INFO slotInfo(CK_SLOT_ID slot) const;
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;

 private:
  void initialize();

  std::string path_;
  std::string mappedFile_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
  bool initialized_ = false;
  bool keepLoaded_ = false;
  uint64_t generation_ = 0;
  std::recursive_mutex lock_;
};

// A blank-padded text field of the token or slot info, trailing blanks and NULs cut
// and ending at its first NUL.
std::string paddedText(const unsigned char* field, size_t width);

}  // namespace harbseal::pkcs11
