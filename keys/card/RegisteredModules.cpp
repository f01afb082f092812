/*
 * Has p11-kit load its registered modules just long enough to copy the name and file path of those
 * that qualify into plain strings. The list is released on return, so the result holds copies and
 * no pointers into p11-kit's data. A failed load gives an empty result and one log line, not an
 * exception.
 */
#include "keys/card/RegisteredModules.h"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <memory>

#include "util/Log.h"

namespace harbseal {
namespace {

struct MallocFree {
  void operator()(char* text) const noexcept { std::free(text); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Takes ownership of a string p11-kit allocated and frees it after the copy; null becomes an empty
// string.
std::string textOf(char* text) {
  MallocText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// p11-kit's list of modules, released (and the modules unloaded) when it goes.
struct ModuleListRelease {
  void operator()(CK_FUNCTION_LIST** modules) const noexcept { p11_kit_modules_release(modules); }
};
using ModuleList = std::unique_ptr<CK_FUNCTION_LIST*, ModuleListRelease>;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::vector<RegisteredModuleFile> registeredModuleFiles() {
  std::vector<RegisteredModuleFile> files;
  // p11-kit says itself, on standard error, which module it could not load.
  p11_kit_be_loud();
  ModuleList modules(p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
  p11_kit_be_quiet();
  if (!modules) {
    const char* message = p11_kit_message();
    printLog("p11-kit: no registered modules: %s", message ? message : "");
    return files;
  }
  for (CK_FUNCTION_LIST** module = modules.get(); *module; ++module) {
    RegisteredModuleFile file{textOf(p11_kit_module_get_name(*module)),
                              textOf(p11_kit_module_get_filename(*module))};
    // An option that is not set reads as empty, which is not "yes", so such a module stays in.
    const std::string trustPolicy = textOf(p11_kit_config_option(*module, "trust-policy"));
    if (file.path.empty() || trustPolicy == "yes" || endsWith(file.path, "/p11-kit-proxy.so")) continue;
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace harbseal
