/*
 * Gathers candidate settings files, sorts out those untrustedPathReason objects to, and stacks the
 * rest into a POCO layered configuration. The system and user paths go through an existence check,
 * then trustedSettingsFiles, and each one kept becomes a layer of its own. The list handed back
 * lets the caller see what was read and what was skipped. programSettingsFiles only looks for
 * files and tests nothing but their existence.
 */
#include "app/SettingsFiles.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/PropertyFileConfiguration.h>

#include "platform/LocalhostIdentity.h"
#include "platform/TrustedFile.h"
#include "util/Log.h"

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
      // From /opt/harbseal/bin/ the loop tries bin, harbseal and opt, then stops at depth 0
      // without trying the root.
      if (folder.depth() == 0) break;
    }
  }
  return found;
}

std::vector<std::string> systemAndUserSettingsFiles() {
  return {"/etc/harbseal/harbseal.properties", userConfigFolder() + "harbseal.properties"};
}

SettingsFileList trustedSettingsFiles(const std::vector<std::string>& found) {
  SettingsFileList list;
  for (const std::string& path : found) {
    // A settings file names the origins that may call and the card module to load.
    if (std::string reason = untrustedPathReason(path); !reason.empty()) {
      printLog("Skipped settings file %s: %s", path.c_str(), reason.c_str());
      list.skipped.push_back(path + ": " + reason);
    } else {
      list.read.push_back(path);
    }
  }
  return list;
}

SettingsFileList addSystemAndUserSettings(Poco::Util::LayeredConfiguration& config, int belowPriority) {
  std::vector<std::string> existing;
  for (const std::string& path : systemAndUserSettingsFiles())
    if (Poco::File(path).exists()) existing.push_back(path);
  SettingsFileList list = trustedSettingsFiles(existing);
  int priority = belowPriority;
  for (const std::string& path : list.read) {
    // With belowPriority 10 the system file gets 9 and the user file 8, so the user's value wins;
    // a user file alone gets 9.
    --priority;  // a lower number is found first
    config.add(new Poco::Util::PropertyFileConfiguration(path), path, priority, false);
  }
  return list;
}

}  // namespace harbseal
