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

// Adds each of those files that exists to `config`, the later over the earlier,
// both over the files read at `belowPriority` and under the ones read at a lower
// number (--config). Returns the paths read. A file that cannot be read or parsed
// throws (the agent does not start on settings it could not read).
std::vector<std::string> addSystemAndUserSettings(Poco::Util::LayeredConfiguration& config, int belowPriority);

}  // namespace harbseal
