#pragma once
#include <functional>
#include <string>

namespace harbseal {

// The library description the card's PKCS#11 module reported when it was first
// loaded in this process; empty while no module has been loaded.
std::string moduleDescription();

// For the version answer: makes sure the card module is loaded (under the card lock,
// as the first card request would load it; a module that cannot be loaded is no
// error here), then runs `answer` with the module's description (empty while no
// module was ever loaded) with the card lock let go again, and writes the card
// session's closing line after it, as the end of every card use does. No card session
// is opened.
void withCardModuleDescription(const std::function<void(const std::string& description)>& answer);

}  // namespace harbseal
