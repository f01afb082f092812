#pragma once
// Where the card's PKCS#11 module and its companion library are loaded from.
#include <string>
#include <vector>

#include "platform/Settings.h"

namespace harbseal {

// The card module is one for the process: the program gives its settings once at
// start, before the first card request; until then the defaults apply.
void useCardModuleSettings(const CardModuleSettings& settings);
CardModuleSettings configuredCardModule();

struct CardModulePaths {
  std::string module;     // what to hand to the loader and to InitLibrary
  std::string companion;  // loaded first, never called
  // Why the module named by its path must not be loaded (untrustedPathReason);
  // empty when it may.
  std::string refused;
  // Files of the module's name that the search passed over, each with the reason.
  std::vector<std::string> skipped;
};

// The folders a bare module name is looked for in, in order: the program's folder,
// the install directory and the two source-tree library folders, relative ones
// taken from the program's folder (never the current folder).
std::vector<std::string> cardModuleFolders(const CardModuleSettings& settings);

// A module name holding a '/' is used as it is (a relative one from the program's
// folder), with the companion beside it, unless another user could have planted or
// changed it (`refused`). A bare name is looked for in cardModuleFolders, logging
// each test; the first that has it and passes untrustedPathReason is chosen, the
// others are logged and listed in `skipped`. When none has it, both bare names go to
// the system's library search, unless the current folder holds a file of the name
// (`refused`): the loader may look there. `trace`: whether the tests and skips are logged.
CardModulePaths findCardModule(const CardModuleSettings& settings, bool trace = true);

}  // namespace harbseal
