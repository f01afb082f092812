#include "keys/card/ModuleSearch.h"

#include <unistd.h>

#include <mutex>

#include "platform/InstallFolders.h"
#include "platform/TrustedFile.h"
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

std::string programFolder() {
  const std::string executable = executablePath();
  const std::string::size_type slash = executable.rfind('/');
  return slash == std::string::npos ? std::string() : executable.substr(0, slash + 1);
}

std::string fromProgramFolder(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return programFolder() + path;
}

std::vector<std::string> cardModuleFolders(const CardModuleSettings& settings) {
  // Relative folders are the program's, never the current folder: the agent may be
  // started anywhere, in a folder other users can write to among them.
  return {fromProgramFolder(""), fromProgramFolder(withSlash(settings.installDir)),
          fromProgramFolder("../HarbsealSrc/lib/"), fromProgramFolder("../../HarbsealSrc/lib/")};
}

CardModulePaths findCardModule(const CardModuleSettings& settings, bool trace) {
  CardModulePaths paths;
  const std::string::size_type slash = settings.module.rfind('/');
  if (slash != std::string::npos) {
    const std::string module = fromProgramFolder(settings.module);
    paths.module = module;
    paths.companion = module.substr(0, module.rfind('/') + 1) + settings.companion;
    if (access(module.c_str(), F_OK) == 0) paths.refused = untrustedPathReason(module);
    if (trace && !paths.refused.empty()) printLog("Skipped card module %s: %s", module.c_str(), paths.refused.c_str());
    return paths;
  }
  for (const std::string& directory : cardModuleFolders(settings)) {
    const std::string path = directory + settings.module;
    const int result = access(path.c_str(), F_OK) == 0 ? 0 : -1;
    if (trace) printLog("Try to test file: %s, %d (if 0, exist)", path.c_str(), result);
    if (result != 0) continue;
    // Code another user could have put there would run as this user.
    if (std::string reason = untrustedPathReason(path); !reason.empty()) {
      if (trace) printLog("Skipped card module %s: %s", path.c_str(), reason.c_str());
      paths.skipped.push_back(path + ": " + reason);
      continue;
    }
    paths.module = path;
    paths.companion = directory + settings.companion;
    return paths;
  }
  paths.module = settings.module;
  paths.companion = settings.companion;
  // The loader takes an empty entry of the program's run path (a build tree's has
  // one) for the current folder: a file of the name there would be loaded.
  if (access(settings.module.c_str(), F_OK) == 0) {
    paths.refused = "a file of that name is in the current folder, which is never searched";
    if (trace) printLog("Skipped card module %s: %s", settings.module.c_str(), paths.refused.c_str());
  }
  return paths;
}

}  // namespace harbseal
