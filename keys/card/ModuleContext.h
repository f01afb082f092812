#pragma once
// The process-wide card module context: the token library's context (loaded module
// and open card session), the load count, the PC/SC context of the reader probe and
// the handles of the libraries loaded beside the module. Read and changed only by
// holders of the card lock.
#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvexia/CorvexiaBasic.h"

namespace harbseal {

// A library loaded with dlopen; closed when the owner lets go.
struct LibraryCloser {
  void operator()(void* handle) const noexcept;
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// dlopen with RTLD_NOW | RTLD_LOCAL; null on failure.
LibraryHandle loadLibrary(const std::string& path);

struct ModuleContext {
  PKCS11 library{};
  int loadCount = 0;
  SCARDCONTEXT pcsc = 0;
  bool pcscEstablished = false;
  // The companion library and an extra reference to the module, held while the
  // module is loaded so that both stay mapped exactly as long as the module is used.
  LibraryHandle companion;
  LibraryHandle preloadedModule;
  std::string loadedPath;
  // The module's slot list as read for the current request (the module is loaded for
  // one request and unloaded after it), so that the steps of a request read it once.
  std::vector<uint32_t> slotIds;
  bool slotIdsRead = false;

  ModuleContext() = default;
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;
  // Releases the PC/SC context at program end.
  ~ModuleContext();
};

// The one context of the process. Use it only while holding the card lock.
ModuleContext& moduleContext();

// The loaded module's slot IDs (room for 10): read with GetSlotID when `readAgain` is
// set (the reader enumeration) or nothing was read since the module was loaded; else
// the list read before, so that the later steps of a request (card-key object, login)
// use the slots the enumeration saw. Returns the token library's code; a failed read
// is not kept.
uint32_t moduleSlotIds(ModuleContext& context, std::vector<uint32_t>& slots, bool readAgain = false);
// Forgets the list read for the module (it is being loaded or unloaded).
void forgetSlotIds(ModuleContext& context);

// Establishes the PC/SC context (user scope) if the context has none yet; without a
// running pcscd this fails, the probe's connect then fails softly, and the next
// enumeration tries again. True when a context is there.
bool ensurePcscContext(ModuleContext& context);

// The path the module was first loaded from; set once, never changed after.
std::string modulePath();
// Records the path when none is set yet; true when it was set by this call.
bool recordModulePath(const std::string& path);

// Appends to the module description (see token/CardModule.h to read it).
void appendModuleDescription(const std::string& text);
bool hasModuleDescription();

}  // namespace harbseal
