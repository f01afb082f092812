#pragma once
#include <string>

namespace harbseal {

// The library description the card's PKCS#11 module reported when it was first
// loaded in this process; empty while no module has been loaded.
std::string moduleDescription();

}  // namespace harbseal
