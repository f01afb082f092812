#include "keys/card/ModuleContext.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>

#include "keys/card/CardLock.h"
#include "keys/card/CardModule.h"
#include "keys/card/ModuleSearch.h"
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
  if (context.loaded) {
    // A module file that was named when it was loaded and is now gone or another
    // file is loaded afresh; one the loader's search found unnamed is kept.
    if (context.loadedFilePath.empty() || FileStamp::of(context.loadedFilePath) == context.loadedFile) return 0;
    unloadModule(context);
  }
  return loadModule(context);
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
  if (lock.owns_lock()) unloadModule(moduleContext());
}

void beginModuleRequest(ModuleContext& context) { forgetSlotIds(context); }

uint32_t reloadModule(ModuleContext& context) {
  unloadModule(context);
  return loadModule(context);
}

uint32_t moduleSlotIds(ModuleContext& context, std::vector<uint32_t>& slots, bool readAgain) {
  if (readAgain || !context.slotIdsRead) {
    forgetSlotIds(context);
    uint32_t read[10] = {};
    uint32_t count = 10;
    uint32_t result = GetSlotID(&context.library, read, &count);
    if (context.loaded && (result == kNotInitialized || result == kDeviceRemoved || result == kTokenNotPresent)) {
      result = reloadModule(context);
      count = 10;
      if (result == 0) result = GetSlotID(&context.library, read, &count);
    }
    if (result != 0) return result;
    context.slotIds.assign(read, read + count);
    context.slotIdsRead = true;
  }
  slots = context.slotIds;
  return 0;
}

void forgetSlotIds(ModuleContext& context) {
  context.slotIds.clear();
  context.slotIdsRead = false;
}

void noteModuleResult(ModuleContext& context, uint32_t result) {
  // Unloaded now, the module is loaded again by the next request that uses it.
  if (context.loaded && result == kNotInitialized) unloadModule(context);
}

bool ensurePcscContext(ModuleContext& context) {
  if (context.pcscEstablished) return true;
  SCARDCONTEXT handle = 0;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle);
  if (rc != SCARD_S_SUCCESS) {
    printLog("SCardEstablishContext: %lx", static_cast<unsigned long>(rc));
    context.pcsc = 0;
    return false;
  }
  context.pcsc = handle;
  context.pcscEstablished = true;
  return true;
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

}  // namespace harbseal
