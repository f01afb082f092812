#pragma once
// The process-wide card module context: the token library's context (the loaded
// module and the open card session), the PC/SC context of the reader probe and the
// handles of the libraries loaded beside the module. The module is loaded and
// initialised by the first card request and kept for the following ones; it is set up
// again only when it reports that it lost its state or its file changed, and it is
// finalised and unloaded at shutdown. Read and changed only by holders of the card
// lock.
#include <PCSC/winscard.h>
#include <p11-kit/pkcs11.h>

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

// A module registered with p11-kit, used after the configured one.
struct RegisteredModule {
  std::string name;  // p11-kit's name of it
  std::string path;  // its library file
  PKCS11 library{};
  // InitLibrary succeeded and CloseLibrary has not run since.
  bool loaded = false;
  // An extra reference that keeps the file mapped while the module is set up again.
  LibraryHandle held;
};

// One slot of one loaded module; its position in the request's slot list is the
// reader's position (the "slot" requests name).
struct ModuleSlot {
  PKCS11* library = nullptr;
  uint32_t id = 0;
  std::string module;  // the module's file
  // The module's own function list, for what the token library does not read (the
  // token's description for its URI); null when the module file could not be named.
  CK_FUNCTION_LIST* functions = nullptr;
};

// What the token in a slot said of itself (C_GetTokenInfo), read once per request:
// its label, serial number, flags and URI all come from that one read.
struct TokenRead {
  const PKCS11* library = nullptr;
  uint32_t slotId = 0;
  // The token library's code of the read (0 = success); the info is zeroed otherwise.
  uint32_t result = 0;
  CK_TOKEN_INFO info{};
  // The info is the module's own (false: pieced together from the token library's
  // readers, without the model and manufacturer a URI needs).
  bool whole = false;
};

struct ModuleContext {
  // The configured module (Card.module).
  PKCS11 library{};
  // InitLibrary succeeded and CloseLibrary has not run since.
  bool loaded = false;
  SCARDCONTEXT pcsc = 0;
  bool pcscEstablished = false;
  // What the last SCardEstablishContext returned: SCARD_E_NO_SERVICE when pcscd could
  // not be reached.
  LONG pcscEstablishResult = SCARD_S_SUCCESS;
  // The companion library and an extra reference to the module, held while the
  // module is loaded so that both stay mapped exactly as long as the module is used.
  LibraryHandle companion;
  LibraryHandle preloadedModule;
  std::string loadedPath;
  // The module file as it was when it was loaded; its path is empty when the loaded
  // file could not be named or read.
  std::string loadedFilePath;
  FileStamp loadedFile;
  // The modules registered with p11-kit (Card.p11kit), read once per process after
  // the configured module's first load, in p11-kit's order; the files of modules
  // loaded already are left out.
  std::vector<std::unique_ptr<RegisteredModule>> registered;
  bool registeredRead = false;
  // The slot list of every loaded module as read for the current request (the
  // configured module's slots first, then each registered module's), so that the
  // steps of a request read it once.
  std::vector<ModuleSlot> slotIds;
  bool slotIdsRead = false;
  // The slot the request uses (set when its position is looked up; no library before).
  ModuleSlot selected;
  // The tokens read in this request (tokenRead); forgotten with the slot list and
  // after every login, which changes a token's flags.
  std::vector<TokenRead> tokenReads;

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
// changed since. Then, once per process and when `Card.p11kit` allows, loads the
// modules registered with p11-kit (a module that cannot be loaded or initialised is
// left out with one line; a file loaded already is not loaded again). Returns 0, or
// InitLibrary's or GetLibraryDesc's code of a failed load of the configured module.
uint32_t ensureModuleLoaded(ModuleContext& context);
// True when a module registered with p11-kit is loaded.
bool registeredModuleLoaded(const ModuleContext& context);

// Sets every loaded module up again (C_Finalize, C_Initialize; the library stays
// loaded), so that a module that reads its tokens only when it is initialised
// (SoftHSM2) shows the tokens made or deleted since. Run when the readers are listed.
void refreshModules(ModuleContext& context);
// Sets the loaded modules registered with p11-kit up again; true when one is loaded.
bool refreshRegisteredModules(ModuleContext& context);

// Finalises and unloads the module when it is loaded and writes the unload line.
void unloadModule(ModuleContext& context);
// Sets the module up again: unloads it and loads it afresh. Returns as
// ensureModuleLoaded does.
uint32_t reloadModule(ModuleContext& context);

// The card lock's holder's way to end the process's use of the modules at shutdown:
// finalises and unloads them unless a card request is still running (the process is
// going away then anyway).
void unloadCardModule();

// Starts a request's use of the module: the slot list is read afresh once.
void beginModuleRequest(ModuleContext& context);

// The loaded modules' slots (room for 10 per module), the configured module's first:
// read with GetSlotID when `readAgain` is set (the reader enumeration) or nothing was
// read yet in this request; else the list read before, so that the later steps of a
// request (card-key object, login) use the slots the enumeration saw. A module that
// reports it lost its state (not initialised, device removed, token not present on
// the whole module) is set up again and asked once more. Returns the token library's
// code of the configured module's read (a registered module whose slots cannot be
// read is left out with one line); a failed read is not kept.
uint32_t moduleSlotIds(ModuleContext& context, std::vector<ModuleSlot>& slots, bool readAgain = false);
// The module of the request's slot: the one whose slot was looked up last in this
// request, else the configured one.
PKCS11& selectedLibrary(ModuleContext& context);
// Forgets the list read for the module, and the tokens read.
void forgetSlotIds(ModuleContext& context);

// What the token in `slotId` of `library` says of itself, read once per request:
// the first call reads it (C_GetTokenInfo through the module's function list), later
// ones give that read until the slot list or the tokens are forgotten.
TokenRead tokenRead(ModuleContext& context, PKCS11& library, uint32_t slotId);
// Forgets the tokens read, so that the next use reads them again.
void forgetTokenReads(ModuleContext& context);

// Notes a result of a call into the module: a module that reports it is not
// initialised is set up again before its next use.
void noteModuleResult(ModuleContext& context, uint32_t result);

// Establishes the PC/SC context (user scope) if the context has none yet; without a
// running pcscd this fails, the probe's connect then fails softly, and the next
// enumeration tries again. True when a context is there.
bool ensurePcscContext(ModuleContext& context);
// Releases the PC/SC context, so that the next use establishes a new one.
void releasePcscContext(ModuleContext& context);
// True when the last attempt to establish the PC/SC context found no PC/SC service
// (pcscd not running and not socket-activated).
bool pcscServiceMissing(const ModuleContext& context);

// PC/SC results after which the context is of no more use: the service is gone or was
// restarted (pcscd exits when idle and its socket starts it again), or it no longer
// knows the context.
bool pcscContextLost(LONG result);

// Runs `call(SCARDCONTEXT)` with the process's PC/SC context. When the call reports
// the context lost, the context is made again and the call retried once. Returns the
// call's result, or SCardEstablishContext's when no context could be made.
template <typename Call>
LONG withPcscContext(ModuleContext& context, Call call) {
  if (!ensurePcscContext(context)) return context.pcscEstablishResult;
  LONG result = call(context.pcsc);
  if (!pcscContextLost(result)) return result;
  releasePcscContext(context);
  if (!ensurePcscContext(context)) return context.pcscEstablishResult;
  return call(context.pcsc);
}

// The path the module was first loaded from; set once, never changed after.
std::string modulePath();
// Records the path when none is set yet; true when it was set by this call.
bool recordModulePath(const std::string& path);

// Appends to the module description (see keys/card/CardModule.h to read it).
void appendModuleDescription(const std::string& text);
bool hasModuleDescription();

}  // namespace harbseal
