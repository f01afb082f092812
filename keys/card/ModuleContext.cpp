#include "keys/card/ModuleContext.h"

#include <dlfcn.h>

#include <mutex>

#include "keys/card/CardModule.h"
#include "util/Log.h"

namespace harbseal {
namespace {

// The two process-wide strings are read by the version service and written by the
// first successful load; a small lock of their own keeps them whole.
std::mutex gStringsMutex;
std::string gModulePath;
std::string gModuleDescription;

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

uint32_t moduleSlotIds(ModuleContext& context, std::vector<uint32_t>& slots, bool readAgain) {
  if (readAgain || !context.slotIdsRead) {
    forgetSlotIds(context);
    uint32_t read[10] = {};
    uint32_t count = 10;
    const uint32_t result = GetSlotID(&context.library, read, &count);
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
