#pragma once
// Folders the program finds from where it was installed: the executable sits in
// PREFIX/bin/, its data in PREFIX/share/harbseal/, as its library in PREFIX/lib/ is
// found through the run path "$ORIGIN/../lib".
#include <string>

namespace harbseal {

// The running executable's own path (symbolic links resolved, as "$ORIGIN" is);
// empty when it cannot be read.
std::string executablePath();

// PREFIX/share/harbseal/ for an executable at PREFIX/bin/NAME (or any folder one
// level below PREFIX); empty for an empty path.
std::string installedDataFolder(const std::string& executable);

// The data folder of a program run from its CMake build tree (the executable's
// folder holds CMakeCache.txt): that folder's web/, where the build assembles the
// console page. Empty for a program outside a build tree.
std::string buildTreeDataFolder(const std::string& executable);

// Where the program looks for its data first: the build tree's web/ folder when it
// runs from one, else PREFIX/share/harbseal/.
std::string programDataFolder(const std::string& executable);

// A folder named as a prefix that a file name is put directly behind: a
// non-empty value gets a trailing "/" when it has none.
std::string folderPrefix(const std::string& folder);

}  // namespace harbseal
