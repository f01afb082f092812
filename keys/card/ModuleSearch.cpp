#include "keys/card/ModuleSearch.h"

#include <unistd.h>

#include <mutex>

#include "util/Log.h"

namespace harbseal {
namespace {

std::string withSlash(std::string directory) {
  if (!directory.empty() && directory.back() != '/') directory.push_back('/');
  return directory;
}

std::mutex gSettingsMutex;
CardModuleSettings gSettings;

}  // namespace

void useCardModuleSettings(const CardModuleSettings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = settings;
}

CardModuleSettings configuredCardModule() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings;
}

std::vector<std::string> cardModuleFolders(const CardModuleSettings& settings) {
  return {"", withSlash(settings.installDir), "../HarbsealSrc/lib/", "../../HarbsealSrc/lib/"};
}

CardModulePaths findCardModule(const CardModuleSettings& settings) {
  CardModulePaths paths;
  const std::string::size_type slash = settings.module.rfind('/');
  if (slash != std::string::npos) {
    paths.module = settings.module;
    paths.companion = settings.module.substr(0, slash + 1) + settings.companion;
    return paths;
  }
  for (const std::string& directory : cardModuleFolders(settings)) {
    const std::string path = directory + settings.module;
    const int result = access(path.c_str(), F_OK) == 0 ? 0 : -1;
    printLog("Try to test file: %s, %d (if 0, exist)", path.c_str(), result);
    if (result != 0) continue;
    // The loader searches its own path list for a name without a '/', so a file
    // found in the current directory is named with "./".
    const std::string chosen = directory.empty() ? std::string("./") : directory;
    paths.module = chosen + settings.module;
    paths.companion = chosen + settings.companion;
    return paths;
  }
  paths.module = settings.module;
  paths.companion = settings.companion;
  return paths;
}

}  // namespace harbseal
