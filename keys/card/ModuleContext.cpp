#include "keys/card/ModuleContext.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "keys/card/CardLock.h"
#include "keys/card/CardModule.h"
#include "keys/card/ModuleSearch.h"
#include "keys/card/RegisteredModules.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// The two process-wide strings are read by the version service and written by the
// first successful load; a small lock of their own keeps them whole.
std::mutex gStringsMutex;
std::string gModulePath;
std::string gModuleDescription;

// The token library's codes for a module that lost its state: PKCS#11's
// CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_REMOVED and CKR_TOKEN_NOT_PRESENT.
constexpr uint32_t kNotInitialized = 0xDA000190;
constexpr uint32_t kDeviceRemoved = 0xDA000032;
constexpr uint32_t kTokenNotPresent = 0xDA0000E0;

bool lostState(uint32_t result) {
  return result == kNotInitialized || result == kDeviceRemoved || result == kTokenNotPresent;
}

// The file a path names, links followed; empty when there is none.
std::string realFile(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The function list of a module library loaded already; null when there is none.
CK_FUNCTION_LIST* functionsOf(const LibraryHandle& handle) {
  if (!handle) return nullptr;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle.get(), "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  if (!getFunctionList || getFunctionList(&functions) != CKR_OK) return nullptr;
  return functions;
}

// A module's slot IDs (room for 10); the token library's code.
uint32_t readSlotIds(PKCS11* library, std::vector<uint32_t>& ids) {
  uint32_t read[10] = {};
  uint32_t count = 10;
  const uint32_t result = GetSlotID(library, read, &count);
  if (result == 0) ids.assign(read, read + count);
  return result;
}

// Finalises and initialises a registered module again; it stays mapped by its held
// reference. Left unloaded, with one line, when it does not come back.
void reinitialise(RegisteredModule& module) {
  if (module.loaded) CloseLibrary(&module.library);
  const uint32_t result = InitLibrary(module.path.c_str(), &module.library);
  module.loaded = result == 0;
  if (!module.loaded)
    printLog("p11-kit module %s: %s set up again: %x, left out", module.name.c_str(), module.path.c_str(), result);
}

void unloadRegistered(RegisteredModule& module) {
  if (!module.loaded) return;
  CloseLibrary(&module.library);
  module.loaded = false;
  module.held.reset();
  printLog("p11-kit module %s: %s unloaded", module.name.c_str(), module.path.c_str());
}

// Loads the modules registered with p11-kit whose files are not loaded yet.
void loadRegisteredModules(ModuleContext& context) {
  context.registeredRead = true;
  std::vector<std::string> loadedFiles;
  if (context.loaded && !context.loadedFilePath.empty()) loadedFiles.push_back(realFile(context.loadedFilePath));
  for (const RegisteredModuleFile& file : registeredModuleFiles()) {
    const std::string real = realFile(file.path);
    bool loadedAlready = false;
    for (const std::string& loaded : loadedFiles) loadedAlready = loadedAlready || loaded == real;
    if (loadedAlready) {
      printLog("p11-kit module %s: %s is loaded already", file.name.c_str(), file.path.c_str());
      continue;
    }
    auto module = std::make_unique<RegisteredModule>();
    module->name = file.name;
    module->path = file.path;
    module->held = loadLibrary(file.path);
    const uint32_t result = InitLibrary(file.path.c_str(), &module->library);
    if (result != 0) {
      printLog("p11-kit module %s: %s cannot be loaded: %x, left out", file.name.c_str(), file.path.c_str(), result);
      continue;
    }
    module->loaded = true;
    printLog("p11-kit module %s: %s....OK", file.name.c_str(), file.path.c_str());
    if (!real.empty()) loadedFiles.push_back(real);
    context.registered.push_back(std::move(module));
  }
}

unsigned handleText(const void* handle) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

std::string fileName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file the loader mapped for a handle: the name as given when it holds a '/',
// else the path the loader's search found.
std::string mappedFilePath(void* handle, const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  struct link_map* map = nullptr;
  if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) return map->l_name;
  return std::string();
}

// Reads the module's library description once per process.
uint32_t readModuleDescription(ModuleContext& context) {
  char description[43] = {};
  uint32_t length = 33;
  uint32_t result = GetLibraryDesc(&context.library, description, &length);
  const char* text = description;
  // Leading NUL bytes are not part of the description.
  while (length > 0 && *text == '\0' && text < description + sizeof description - 1) {
    ++text;
    --length;
  }
  if (result == 0) appendModuleDescription(std::string(text, strnlen(text, length)));
  printLog("讀取Corvexia, 動能聯結:%x,:%s....OK", result, text);
  return result;
}

}  // namespace

void unloadModule(ModuleContext& context);

namespace {

uint32_t loadModule(ModuleContext& context) {
  forgetSlotIds(context);
  CardModulePaths paths = findCardModule(configuredCardModule());
  context.loadedPath = paths.module;
  context.companion = loadLibrary(paths.companion);
  printLog("讀取HiCOS:%s, %x", paths.companion.c_str(), handleText(context.companion.get()));
  context.preloadedModule = loadLibrary(paths.module);
  printLog("讀取HiCOS:%s, %x", paths.module.c_str(), handleText(context.preloadedModule.get()));

  uint32_t result = InitLibrary(paths.module.c_str(), &context.library);
  printLog("讀取Corvex程式庫:%s, %x", paths.module.c_str(), result);
  if (result != 0) {
    context.preloadedModule.reset();
    context.companion.reset();
    return result;
  }
  context.loaded = true;
  context.loadedFilePath = mappedFilePath(context.preloadedModule.get(), paths.module);
  context.loadedFile = FileStamp::of(context.loadedFilePath);
  if (!context.loadedFile.exists) context.loadedFilePath.clear();
  if (recordModulePath(paths.module)) printLog("讀取Corvex程式庫:%x,:%s....OK", result, paths.module.c_str());
  if (!hasModuleDescription()) result = readModuleDescription(context);
  // A module that cannot describe itself counts as not loaded: the next use tries again.
  if (result != 0) unloadModule(context);
  return result;
}

}  // namespace

void LibraryCloser::operator()(void* handle) const noexcept {
  if (handle) dlclose(handle);
}

LibraryHandle loadLibrary(const std::string& path) {
  return LibraryHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

ModuleContext::~ModuleContext() {
  if (pcscEstablished) SCardReleaseContext(pcsc);
}

ModuleContext& moduleContext() {
  static ModuleContext context;
  return context;
}

uint32_t ensureModuleLoaded(ModuleContext& context) {
  // A module file that was named when it was loaded and is now gone or another file
  // is loaded afresh; one the loader's search found unnamed is kept.
  const bool fileChanged =
      !context.loadedFilePath.empty() && !(FileStamp::of(context.loadedFilePath) == context.loadedFile);
  if (context.loaded && fileChanged) unloadModule(context);
  const uint32_t result = context.loaded ? 0 : loadModule(context);
  if (!context.registeredRead && configuredCardModule().p11kit) loadRegisteredModules(context);
  return result;
}

bool registeredModuleLoaded(const ModuleContext& context) {
  for (const auto& module : context.registered)
    if (module->loaded) return true;
  return false;
}

void refreshModules(ModuleContext& context) {
  forgetSlotIds(context);
  if (context.loaded) {
    // The extra reference taken at the load keeps the library mapped meanwhile.
    CloseLibrary(&context.library);
    const uint32_t result = InitLibrary(context.loadedPath.c_str(), &context.library);
    if (result != 0) {
      // Unloaded now (its context holds no module: the finalise is a no-op), the
      // module is loaded afresh by the next request that uses it.
      printLog("讀取Corvex程式庫:%s, %x", context.loadedPath.c_str(), result);
      unloadModule(context);
    }
  }
  refreshRegisteredModules(context);
}

bool refreshRegisteredModules(ModuleContext& context) {
  forgetSlotIds(context);
  for (auto& module : context.registered)
    if (module->loaded) reinitialise(*module);
  return registeredModuleLoaded(context);
}

void unloadModule(ModuleContext& context) {
  forgetSlotIds(context);
  if (!context.loaded) return;
  // A card session left open is ended by C_Finalize.
  CloseLibrary(&context.library);
  context.loaded = false;
  printLog("卸載Corvex程式庫:opened=%x, %x, %s....OK, ", 0u, 0u, fileName(context.loadedPath).c_str());
  context.preloadedModule.reset();
  context.companion.reset();
  context.loadedFilePath.clear();
  context.loadedFile = FileStamp();
}

void unloadCardModule() {
  std::unique_lock<std::mutex> lock = tryAcquireCardLock();
  if (!lock.owns_lock()) return;
  ModuleContext& context = moduleContext();
  unloadModule(context);
  for (auto& module : context.registered) unloadRegistered(*module);
  context.registered.clear();
}

void beginModuleRequest(ModuleContext& context) {
  forgetSlotIds(context);
  context.selected = ModuleSlot();
}

uint32_t reloadModule(ModuleContext& context) {
  unloadModule(context);
  return loadModule(context);
}

uint32_t moduleSlotIds(ModuleContext& context, std::vector<ModuleSlot>& slots, bool readAgain) {
  if (readAgain || !context.slotIdsRead) {
    forgetSlotIds(context);
    std::vector<ModuleSlot> all;
    // The configured module's failure is the request's, unless it is not loaded and
    // registered modules are.
    if (context.loaded || !registeredModuleLoaded(context)) {
      std::vector<uint32_t> ids;
      uint32_t result = readSlotIds(&context.library, ids);
      if (context.loaded && lostState(result)) {
        result = reloadModule(context);
        if (result == 0) result = readSlotIds(&context.library, ids);
      }
      if (result != 0) return result;
      CK_FUNCTION_LIST* functions = functionsOf(context.preloadedModule);
      for (uint32_t id : ids) all.push_back(ModuleSlot{&context.library, id, context.loadedPath, functions});
    }
    for (auto& module : context.registered) {
      if (!module->loaded) continue;
      std::vector<uint32_t> ids;
      uint32_t result = readSlotIds(&module->library, ids);
      if (lostState(result)) {
        reinitialise(*module);
        if (module->loaded) result = readSlotIds(&module->library, ids);
      }
      if (result != 0) {
        printLog("p11-kit module %s: %s lists no slots: %x", module->name.c_str(), module->path.c_str(), result);
        continue;
      }
      CK_FUNCTION_LIST* functions = functionsOf(module->held);
      for (uint32_t id : ids) all.push_back(ModuleSlot{&module->library, id, module->path, functions});
    }
    context.slotIds = std::move(all);
    context.slotIdsRead = true;
  }
  slots = context.slotIds;
  return 0;
}

PKCS11& selectedLibrary(ModuleContext& context) {
  return context.selected.library ? *context.selected.library : context.library;
}

void forgetSlotIds(ModuleContext& context) {
  context.slotIds.clear();
  context.slotIdsRead = false;
  forgetTokenReads(context);
}

void forgetTokenReads(ModuleContext& context) { context.tokenReads.clear(); }

namespace {

// The function list of the module behind a token library context; null when unknown.
CK_FUNCTION_LIST* functionsOfLibrary(ModuleContext& context, const PKCS11& library) {
  if (&library == &context.library) return context.loaded ? functionsOf(context.preloadedModule) : nullptr;
  for (const auto& module : context.registered)
    if (&library == &module->library) return module->loaded ? functionsOf(module->held) : nullptr;
  return nullptr;
}

// Puts a blank-trimmed text of the token library back into a blank-padded field.
template <size_t Width>
void padField(const std::string& text, unsigned char (&field)[Width]) {
  std::memset(field, ' ', Width);
  std::memcpy(field, text.data(), std::min(text.size(), Width));
}

}  // namespace

TokenRead tokenRead(ModuleContext& context, PKCS11& library, uint32_t slotId) {
  for (const TokenRead& read : context.tokenReads)
    if (read.library == &library && read.slotId == slotId) return read;
  TokenRead read;
  read.library = &library;
  read.slotId = slotId;
  if (CK_FUNCTION_LIST* functions = functionsOfLibrary(context, library)) {
    const CK_RV rv = functions->C_GetTokenInfo(slotId, &read.info);
    read.result = rv == CKR_OK ? 0 : (0xDA000000u | static_cast<uint32_t>(rv));
    read.whole = rv == CKR_OK;
  } else {
    // A module whose function list is not at hand: the token library reads each field.
    char text[34] = {};
    uint32_t length = 33;
    uint32_t flags = 0;
    read.result = GetTokenLabel(&library, slotId, text, &length);
    if (read.result == 0) {
      padField(std::string(text, strnlen(text, 33)), read.info.label);
      length = 17;
      std::memset(text, 0, sizeof text);
      if (GetTokenSerialNumber(&library, slotId, text, &length) == 0)
        padField(std::string(text, strnlen(text, 17)), read.info.serialNumber);
      if (GetTokenFlags(&library, slotId, &flags) == 0) read.info.flags = flags;
    }
  }
  if (read.result != 0) std::memset(&read.info, 0, sizeof read.info);
  context.tokenReads.push_back(read);
  return read;
}

void noteModuleResult(ModuleContext& context, uint32_t result) {
  if (result != kNotInitialized) return;
  // A registered module is set up again at once; the configured one is unloaded now
  // and loaded again by the next request that uses it.
  for (auto& module : context.registered)
    if (module->loaded && context.selected.library == &module->library) {
      reinitialise(*module);
      return;
    }
  if (context.loaded) unloadModule(context);
}

bool ensurePcscContext(ModuleContext& context) {
  if (context.pcscEstablished) return true;
  SCARDCONTEXT handle = 0;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle);
  context.pcscEstablishResult = rc;
  if (rc != SCARD_S_SUCCESS) {
    printLog("SCardEstablishContext: %lx", static_cast<unsigned long>(rc));
    context.pcsc = 0;
    return false;
  }
  context.pcsc = handle;
  context.pcscEstablished = true;
  return true;
}

void releasePcscContext(ModuleContext& context) {
  if (!context.pcscEstablished) return;
  printLog("SCardReleaseContext: %lx", static_cast<unsigned long>(SCardReleaseContext(context.pcsc)));
  context.pcsc = 0;
  context.pcscEstablished = false;
}

bool pcscServiceMissing(const ModuleContext& context) {
  return !context.pcscEstablished &&
         (context.pcscEstablishResult == SCARD_E_NO_SERVICE || context.pcscEstablishResult == SCARD_E_SERVICE_STOPPED);
}

bool pcscContextLost(LONG result) {
  return result == SCARD_E_NO_SERVICE || result == SCARD_E_INVALID_HANDLE || result == SCARD_E_SERVICE_STOPPED;
}

std::string modulePath() {
  std::lock_guard<std::mutex> lock(gStringsMutex);
  return gModulePath;
}

bool recordModulePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gStringsMutex);
  if (!gModulePath.empty()) return false;
  gModulePath = path;
  return true;
}

void appendModuleDescription(const std::string& text) {
  std::lock_guard<std::mutex> lock(gStringsMutex);
  gModuleDescription += text;
}

bool hasModuleDescription() {
  std::lock_guard<std::mutex> lock(gStringsMutex);
  return !gModuleDescription.empty();
}

std::string moduleDescription() {
  std::lock_guard<std::mutex> lock(gStringsMutex);
  return gModuleDescription;
}

void withCardModuleDescription(const std::function<void(const std::string& description)>& answer) {
  {
    CardLock lock = acquireCardLock();
    ensureModuleLoaded(moduleContext());
  }
  try {
    answer(moduleDescription());
  } catch (...) {
    printLog("登出卡片Corvex.OK");
    throw;
  }
  printLog("登出卡片Corvex.OK");
}

}  // namespace harbseal
