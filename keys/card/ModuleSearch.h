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
};

// The folders a bare module name is looked for in, in order: "" (the current
// directory), the install directory and the two source-tree library folders.
std::vector<std::string> cardModuleFolders(const CardModuleSettings& settings);

// A module name holding a '/' is used as it is, with the companion beside it. A bare
// name is looked for in the current directory, the install directory and the two
// source-tree library folders, in that order, logging each test; the first that has
// it is chosen. When none has it, both bare names go to the system's library search.
CardModulePaths findCardModule(const CardModuleSettings& settings);

}  // namespace harbseal
