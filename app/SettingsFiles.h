#pragma once
// The settings files beyond the one POCO finds beside the program: the system's,
// then the user's, each read over the one before (and --config over both).
#include <Poco/Util/LayeredConfiguration.h>

#include <string>
#include <vector>

namespace harbseal {

// The files POCO's loadConfiguration() reads: BASENAME.properties, .ini, .json and
// .xml, each the first found in the program's folder `programDir` or a folder above.
std::vector<std::string> programSettingsFiles(const std::string& programDir, const std::string& baseName);

// /etc/harbseal/harbseal.properties, then harbseal.properties in the user's
// configuration folder ($XDG_CONFIG_HOME/harbseal/, else ~/.config/harbseal/).
std::vector<std::string> systemAndUserSettingsFiles();

// The settings files found, and the ones passed over because another user could
// have planted or changed them (untrustedPathReason), each "PATH: reason".
struct SettingsFileList {
  std::vector<std::string> read;
  std::vector<std::string> skipped;
};

// Sorts `found` into files to read and files to skip, logging one line for each
// file skipped.
SettingsFileList trustedSettingsFiles(const std::vector<std::string>& found);

// Adds each of the system's and the user's files that exists and may be trusted to
// `config`, the later over the earlier, both over the files read at `belowPriority`
// and under the ones read at a lower number (--config). A file that cannot be read
// or parsed throws (the agent does not start on settings it could not read).
SettingsFileList addSystemAndUserSettings(Poco::Util::LayeredConfiguration& config, int belowPriority);

}  // namespace harbseal
