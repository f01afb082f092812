#include "keys/card/CardModules.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "keys/card/CardModule.h"
#include "keys/card/ModuleSearch.h"
#include "keys/card/RegisteredModules.h"
#include "keys/card/pkcs11/TokenFailure.h"
#include "platform/FileStamp.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// A library loaded with dlopen; closed when the owner lets go.
struct LibraryCloser {
  void operator()(void* handle) const noexcept {
    if (handle) dlclose(handle);
  }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

LibraryHandle loadLibrary(const std::string& path) {
  return LibraryHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

uint32_t marked(CK_RV result) { return 0xDA000000u | static_cast<uint32_t>(result); }

unsigned handleText(const void* handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

std::string fileName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names, links followed; empty when there is none.
std::string realFile(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

struct Modules {
  // Guards everything below; held while modules are loaded or dropped and while the
  // list is copied, never while a module is used.
  std::mutex mutex;
  // The configured module and what was loaded with it: the companion library and an
  // extra reference to the module file, both kept as long as the module is.
  std::shared_ptr<pkcs11::Module> configured;
  // The configured module last dropped, while a request still uses it. The file is
  // loaded once per process whatever the number of handles, so a load while it lives
  // must take it up again: a second Module of the same file would finalise the
  // library under the first one's sessions when it ends.
  std::weak_ptr<pkcs11::Module> dropped;
  LibraryHandle companion;
  LibraryHandle preloaded;
  // The module file as it was when it was loaded; its path is empty when the loaded
  // file could not be named or read.
  std::string loadedFilePath;
  FileStamp loadedFile;
  // The modules registered with p11-kit, read once per process after the configured
  // module's first load, in p11-kit's order.
  std::vector<CardModule> registered;
  bool registeredRead = false;
  // Written by the first successful load, read by the version answer.
  std::string firstPath;
  std::string description;
};

Modules& modules() {
  static Modules* shared = new Modules;  // outlives every thread that still holds a module
  return *shared;
}

// Drops the configured module and writes the unload line (the module is finalised
// and unloaded when the last request using it lets go). Hold the list lock.
void dropConfigured(Modules& all) {
  if (!all.configured) return;
  const std::string path = all.configured->path();
  all.dropped = all.configured;
  all.configured.reset();
  printLog("卸載Corvex程式庫:opened=%x, %x, %s....OK, ", 0u, 0u, fileName(path).c_str());
  all.preloaded.reset();
  all.companion.reset();
  all.loadedFilePath.clear();
  all.loadedFile = FileStamp();
}

// Loads the configured module. Hold the list lock.
uint32_t loadConfigured(Modules& all) {
  const CardModulePaths paths = findCardModule(configuredCardModule());
  if (!paths.refused.empty()) return marked(CKR_FUNCTION_FAILED);
  all.companion = loadLibrary(paths.companion);
  printLog("讀取HiCOS:%s, %x", paths.companion.c_str(), handleText(all.companion.get()));
  all.preloaded = loadLibrary(paths.module);
  printLog("讀取HiCOS:%s, %x", paths.module.c_str(), handleText(all.preloaded.get()));

  std::shared_ptr<pkcs11::Module> module = all.dropped.lock();
  uint32_t result = 0;
  try {
    if (module && module->path() == paths.module) {
      std::lock_guard<std::recursive_mutex> use(module->lock());
      module->reinitialize();
    } else {
      module = std::make_shared<pkcs11::Module>(paths.module);
    }
  } catch (const pkcs11::TokenFailure& failure) {
    result = marked(failure.result());
  }
  printLog("讀取Corvex程式庫:%s, %x", paths.module.c_str(), result);
  if (result != 0) {
    all.preloaded.reset();
    all.companion.reset();
    return result;
  }
  all.configured = module;
  all.dropped.reset();
  all.loadedFilePath = module->mappedFile();
  all.loadedFile = FileStamp::of(all.loadedFilePath);
  if (!all.loadedFile.exists) all.loadedFilePath.clear();
  if (all.firstPath.empty()) {
    all.firstPath = paths.module;
    printLog("讀取Corvex程式庫:%x,:%s....OK", result, paths.module.c_str());
  }
  if (all.description.empty()) {
    std::string text;
    try {
      text = module->description();
    } catch (const pkcs11::TokenFailure& failure) {
      result = marked(failure.result());
    }
    if (result == 0) all.description = text;
    printLog("讀取Corvexia, 動能聯結:%x,:%s....OK", result, text.c_str());
    // A module that cannot describe itself counts as not loaded: the next use tries again.
    if (result != 0) dropConfigured(all);
  }
  return result;
}

// Loads the modules registered with p11-kit whose files are not loaded yet. Hold the
// list lock.
void loadRegistered(Modules& all) {
  all.registeredRead = true;
  std::vector<std::string> loadedFiles;
  if (all.configured && !all.loadedFilePath.empty()) loadedFiles.push_back(realFile(all.loadedFilePath));
  for (const RegisteredModuleFile& file : registeredModuleFiles()) {
    const std::string real = realFile(file.path);
    bool loadedAlready = false;
    for (const std::string& loaded : loadedFiles) loadedAlready = loadedAlready || loaded == real;
    if (loadedAlready) {
      printLog("p11-kit module %s: %s is loaded already", file.name.c_str(), file.path.c_str());
      continue;
    }
    try {
      all.registered.push_back(CardModule{file.name, std::make_shared<pkcs11::Module>(file.path)});
    } catch (const pkcs11::TokenFailure& failure) {
      printLog("p11-kit module %s: %s cannot be loaded: %x, left out", file.name.c_str(), file.path.c_str(),
               marked(failure.result()));
      continue;
    }
    printLog("p11-kit module %s: %s....OK", file.name.c_str(), file.path.c_str());
    if (!real.empty()) loadedFiles.push_back(real);
  }
}

// True when every slot of the module is fixed (none removable). Hold its lock.
bool allSlotsFixed(pkcs11::Module& module) {
  for (CK_SLOT_ID slot : module.slots())
    if (module.slotInfo(slot).flags & CKF_REMOVABLE_DEVICE) return false;
  return true;
}

// The PC/SC context of the process.
struct Pcsc {
  std::mutex mutex;
  SCARDCONTEXT context = 0;
  bool established = false;
  // What the last SCardEstablishContext returned.
  LONG establishResult = SCARD_S_SUCCESS;

  ~Pcsc() {
    if (established) SCardReleaseContext(context);
  }
};

Pcsc& pcsc() {
  static Pcsc shared;
  return shared;
}

bool ensureContext(Pcsc& state) {
  if (state.established) return true;
  SCARDCONTEXT handle = 0;
  const LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle);
  state.establishResult = rc;
  if (rc != SCARD_S_SUCCESS) {
    printLog("SCardEstablishContext: %lx", static_cast<unsigned long>(rc));
    return false;
  }
  state.context = handle;
  state.established = true;
  return true;
}

void releaseContext(Pcsc& state) {
  if (!state.established) return;
  printLog("SCardReleaseContext: %lx", static_cast<unsigned long>(SCardReleaseContext(state.context)));
  state.context = 0;
  state.established = false;
}

bool contextLost(LONG result) {
  return result == SCARD_E_NO_SERVICE || result == SCARD_E_INVALID_HANDLE || result == SCARD_E_SERVICE_STOPPED;
}

}  // namespace

uint32_t ensureCardModules() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  // A module file that was named when it was loaded and is now gone or another file
  // is loaded afresh; one the loader's search found unnamed is kept.
  const bool fileChanged = !all.loadedFilePath.empty() && !(FileStamp::of(all.loadedFilePath) == all.loadedFile);
  if (all.configured && fileChanged) dropConfigured(all);
  const uint32_t result = all.configured ? 0 : loadConfigured(all);
  if (!all.registeredRead && configuredCardModule().p11kit) loadRegistered(all);
  return result;
}

std::vector<CardModule> loadedCardModules() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  std::vector<CardModule> loaded;
  if (all.configured) loaded.push_back(CardModule{std::string(), all.configured});
  for (const CardModule& module : all.registered) loaded.push_back(module);
  return loaded;
}

bool configuredModuleLoaded() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  return all.configured != nullptr;
}

bool registeredModuleLoaded() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  return !all.registered.empty();
}

bool setUpAgain(const std::shared_ptr<pkcs11::Module>& module) {
  Modules& all = modules();
  CK_RV result = CKR_OK;
  {
    std::lock_guard<std::recursive_mutex> use(module->lock());
    try {
      module->reinitialize();
    } catch (const pkcs11::TokenFailure& failure) {
      result = failure.result();
    }
  }
  std::lock_guard<std::mutex> lock(all.mutex);
  const bool configured = module == all.configured;
  for (auto it = all.registered.begin(); it != all.registered.end(); ++it) {
    if (it->module != module) continue;
    if (result != CKR_OK) {
      printLog("p11-kit module %s: %s set up again: %x, left out", it->name.c_str(), module->path().c_str(),
               marked(result));
      all.registered.erase(it);
    }
    return result == CKR_OK;
  }
  if (configured) {
    // The configured module's set-up writes the lines of an unload and a load.
    printLog("卸載Corvex程式庫:opened=%x, %x, %s....OK, ", 0u, 0u, fileName(module->path()).c_str());
    printLog("讀取Corvex程式庫:%s, %x", module->path().c_str(), result == CKR_OK ? 0u : marked(result));
    if (result != CKR_OK) dropConfigured(all);
  }
  return result == CKR_OK;
}

void refreshFixedSlotModules() {
  for (const CardModule& loaded : loadedCardModules()) {
    bool fixed = false;
    {
      std::lock_guard<std::recursive_mutex> use(loaded.module->lock());
      try {
        fixed = allSlotsFixed(*loaded.module);
        if (fixed) loaded.module->reinitialize();
        continue;
      } catch (const pkcs11::TokenFailure&) {
        // Set up again below, or left out when it does not come back.
      }
    }
    setUpAgain(loaded.module);
  }
}

void unloadCardModule() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  dropConfigured(all);
  for (const CardModule& module : all.registered)
    printLog("p11-kit module %s: %s unloaded", module.name.c_str(), module.module->path().c_str());
  all.registered.clear();
}

std::string modulePath() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  return all.firstPath;
}

std::string moduleDescription() {
  Modules& all = modules();
  std::lock_guard<std::mutex> lock(all.mutex);
  return all.description;
}

void withCardModuleDescription(const std::function<void(const std::string& description)>& answer) {
  ensureCardModules();
  try {
    answer(moduleDescription());
  } catch (...) {
    printLog("登出卡片Corvex.OK");
    throw;
  }
  printLog("登出卡片Corvex.OK");
}

LONG withPcscContext(const std::function<LONG(SCARDCONTEXT)>& call) {
  Pcsc& state = pcsc();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!ensureContext(state)) return state.establishResult;
  const LONG result = call(state.context);
  if (!contextLost(result)) return result;
  releaseContext(state);
  if (!ensureContext(state)) return state.establishResult;
  return call(state.context);
}

bool pcscServiceMissing() {
  Pcsc& state = pcsc();
  std::lock_guard<std::mutex> lock(state.mutex);
  return !state.established &&
         (state.establishResult == SCARD_E_NO_SERVICE || state.establishResult == SCARD_E_SERVICE_STOPPED);
}

void disconnectCard(SCARDHANDLE handle) {
  Pcsc& state = pcsc();
  std::lock_guard<std::mutex> lock(state.mutex);
  SCardDisconnect(handle, SCARD_LEAVE_CARD);
}

}  // namespace harbseal
