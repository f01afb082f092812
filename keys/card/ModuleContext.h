#pragma once
// The process-wide card module context: the token library's context (the loaded
// module and the open card session), the PC/SC context of the reader probe and the
// handles of the libraries loaded beside the module. The module is loaded and
// initialised by the first card request and kept for the following ones; it is set up
// again only when it reports that it lost its state or its file changed, and it is
// finalised and unloaded at shutdown. Read and changed only by holders of the card
// lock.
#include <PCSC/winscard.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvexia/CorvexiaBasic.h"
#include "platform/FileStamp.h"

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
  // InitLibrary succeeded and CloseLibrary has not run since.
  bool loaded = false;
  SCARDCONTEXT pcsc = 0;
  bool pcscEstablished = false;
  // The companion library and an extra reference to the module, held while the
  // module is loaded so that both stay mapped exactly as long as the module is used.
  LibraryHandle companion;
  LibraryHandle preloadedModule;
  std::string loadedPath;
  // The module file as it was when it was loaded; its path is empty when the loaded
  // file could not be named or read.
  std::string loadedFilePath;
  FileStamp loadedFile;
  // The module's slot list as read for the current request, so that the steps of a
  // request read it once.
  std::vector<uint32_t> slotIds;
  bool slotIdsRead = false;

  ModuleContext() = default;
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;
  // Releases the PC/SC context at program end. The module is unloaded before, by
  // unloadCardModule: at exit the module's own static objects may already be gone.
  ~ModuleContext();
};

// The one context of the process. Use it only while holding the card lock.
ModuleContext& moduleContext();

// Makes sure the module is loaded and initialised: loads it when it is not (the
// search and load lines are written then), and first unloads it when its file has
// changed since. Returns 0, or InitLibrary's or GetLibraryDesc's code of a failed load.
uint32_t ensureModuleLoaded(ModuleContext& context);

// Finalises and unloads the module when it is loaded and writes the unload line.
void unloadModule(ModuleContext& context);
// Sets the module up again: unloads it and loads it afresh. Returns as
// ensureModuleLoaded does.
uint32_t reloadModule(ModuleContext& context);

// The card lock's holder's way to end the process's use of the module at shutdown:
// finalises and unloads it unless a card request is still running (the process is
// going away then anyway).
void unloadCardModule();

// Starts a request's use of the module: the slot list is read afresh once.
void beginModuleRequest(ModuleContext& context);

// The loaded module's slot IDs (room for 10): read with GetSlotID when `readAgain` is
// set (the reader enumeration) or nothing was read yet in this request; else the list
// read before, so that the later steps of a request (card-key object, login) use the
// slots the enumeration saw. A module that reports it lost its state (not
// initialised, device removed, token not present on the whole module) is set up again
// and asked once more. Returns the token library's code; a failed read is not kept.
uint32_t moduleSlotIds(ModuleContext& context, std::vector<uint32_t>& slots, bool readAgain = false);
// Forgets the list read for the module.
void forgetSlotIds(ModuleContext& context);

// Notes a result of a call into the module: a module that reports it is not
// initialised is set up again before its next use.
void noteModuleResult(ModuleContext& context, uint32_t result);

// Establishes the PC/SC context (user scope) if the context has none yet; without a
// running pcscd this fails, the probe's connect then fails softly, and the next
// enumeration tries again. True when a context is there.
bool ensurePcscContext(ModuleContext& context);

// The path the module was first loaded from; set once, never changed after.
std::string modulePath();
// Records the path when none is set yet; true when it was set by this call.
bool recordModulePath(const std::string& path);

// Appends to the module description (see keys/card/CardModule.h to read it).
void appendModuleDescription(const std::string& text);
bool hasModuleDescription();

}  // namespace harbseal
