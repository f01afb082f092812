#include "keys/card/pkcs11/Module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "keys/card/pkcs11/TokenFailure.h"

namespace harbseal::pkcs11 {
namespace {

// The loader's own name of a loaded file: the name as given when it holds a '/',
// else the path the loader's search found.
std::string mappedFileOf(void* handle, const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  struct link_map* map = nullptr;
  if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) return map->l_name;
  return std::string();
}

}  // namespace

std::string paddedText(const unsigned char* field, size_t width) {
  size_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, n));
}

Module::Module(std::string path) : path_(std::move(path)) {
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw TokenFailure(CKR_FUNCTION_FAILED, "dlopen");
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (!getFunctionList || getFunctionList(&functions_) != CKR_OK || !functions_) {
    dlclose(handle_);
    throw TokenFailure(CKR_FUNCTION_FAILED, "C_GetFunctionList");
  }
  mappedFile_ = mappedFileOf(handle_, path_);
  try {
    initialize();
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

Module::~Module() {
  // C_Finalize ends whatever session is still open.
  finalize();
  if (!keepLoaded_) dlclose(handle_);
}

CK_RV Module::finalize() noexcept {
  if (!initialized_) return CKR_OK;
  initialized_ = false;
  const CK_RV result = functions_->C_Finalize(nullptr);
  // Finalised already (by another user of the same file in this process) is an end too.
  if (result != CKR_OK && result != CKR_CRYPTOKI_NOT_INITIALIZED) keepLoaded_ = true;
  return result;
}

void Module::initialize() {
  CK_C_INITIALIZE_ARGS args;
  std::memset(&args, 0, sizeof args);
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV result = functions_->C_Initialize(&args);
  // Another user of the same file in this process (the token library's own context)
  // may have initialised it already.
  if (result != CKR_OK && result != CKR_CRYPTOKI_ALREADY_INITIALIZED) throw TokenFailure(result, "C_Initialize");
  initialized_ = true;
  ++generation_;
}

void Module::reinitialize() {
  if (initialized_) functions_->C_Finalize(nullptr);
  initialized_ = false;
  initialize();
}

std::string Module::description() const {
  CK_INFO info;
  std::memset(&info, 0, sizeof info);
  check(functions_->C_GetInfo(&info), "C_GetInfo");
  return paddedText(info.libraryDescription, sizeof info.libraryDescription);
}

std::vector<CK_SLOT_ID> Module::slots() const {
  // Read into room for a few readers first; a module with more answers how many it
  // has, and is asked again with room for them (a reader plugged in between the
  // calls makes the next one too small again).
  std::vector<CK_SLOT_ID> slots(16);
  for (;;) {
    CK_ULONG count = slots.size();
    const CK_RV result = functions_->C_GetSlotList(CK_FALSE, slots.data(), &count);
    if (result == CKR_BUFFER_TOO_SMALL && count > slots.size()) {
      slots.resize(count);
      continue;
    }
    check(result, "C_GetSlotList");
    slots.resize(count);
    return slots;
  }
}

CK_SLOT_INFO Module::slotInfo(CK_SLOT_ID slot) const {
  CK_SLOT_INFO info;
  std::memset(&info, 0, sizeof info);
  check(functions_->C_GetSlotInfo(slot, &info), "C_GetSlotInfo");
  return info;
}

CK_TOKEN_INFO Module::tokenInfo(CK_SLOT_ID slot) const {
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof info);
  check(functions_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
  return info;
}

}  // namespace harbseal::pkcs11
