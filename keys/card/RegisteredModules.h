#pragma once
// The card modules registered with p11-kit (system module files, and the user's under
// ~/.config/pkcs11/modules/ for programs not run as root): which files they are, in
// p11-kit's order. p11-kit loads them only to name them; the token library loads the
// ones the agent uses.
#include <string>
#include <vector>

namespace harbseal {

struct RegisteredModuleFile {
  std::string name;  // p11-kit's name: the module file's name without ".module"
  std::string path;  // the library file
};

// The modules p11-kit enables for this program, in its order. Modules that only carry
// trust anchors (trust-policy: yes) and p11-kit's own proxy are left out: they hold no
// keys. A module p11-kit cannot load is left out with p11-kit's own line on standard
// error.
std::vector<RegisteredModuleFile> registeredModuleFiles();

}  // namespace harbseal
