#include "app/SettingsFiles.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include "platform/LocalhostIdentity.h"

namespace harbseal {

std::vector<std::string> programSettingsFiles(const std::string& programDir, const std::string& baseName) {
  std::vector<std::string> found;
  if (programDir.empty() || baseName.empty()) return found;
  for (const char* extension : {".properties", ".ini", ".json", ".xml"}) {
    Poco::Path folder = Poco::Path::forDirectory(programDir);
    for (;;) {
      Poco::Path candidate(folder, baseName + extension);
      if (Poco::File(candidate).exists()) {
        found.push_back(candidate.toString());
        break;
      }
      // As POCO searches: up to the folder below the root.
      if (folder.depth() > 0) folder.popDirectory();
      if (folder.depth() == 0) break;
    }
  }
  return found;
}

std::vector<std::string> systemAndUserSettingsFiles() {
  return {"/etc/harbseal/harbseal.properties", userConfigFolder() + "harbseal.properties"};
}

std::vector<std::string> addSystemAndUserSettings(Poco::Util::LayeredConfiguration& config, int belowPriority) {
  std::vector<std::string> read;
  int priority = belowPriority;
  for (const std::string& path : systemAndUserSettingsFiles()) {
    --priority;  // a lower number is found first
    if (!Poco::File(path).exists()) continue;
    config.add(new Poco::Util::PropertyFileConfiguration(path), path, priority, false);
    read.push_back(path);
  }
  return read;
}

}  // namespace harbseal
