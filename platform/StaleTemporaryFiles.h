#pragma once
// Temporary files that a killed writer of this program left behind: found by the
// writers' own name pattern (AtomicFile.h) and removed once they are old enough that
// no writer still running can own them.
#include <chrono>
#include <string>

namespace harbseal {

// How old a temporary file must be before it counts as left behind: a write takes
// well under a second.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes from `folder` (not below it) the regular files whose names are temporary
// names of the atomic writers and that were last changed more than `age` ago.
// Returns how many it removed; a folder that cannot be read removes none.
size_t removeStaleTemporaryFiles(const std::string& folder, std::chrono::seconds age = kStaleTemporaryAge);

}  // namespace harbseal
