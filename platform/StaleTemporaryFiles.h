#pragma once
// Temporary files that a killed writer of this program left behind: found by the
// writers' own name pattern (AtomicFile.h) and removed once no writer still running
// can own them.
#include <chrono>
#include <string>

namespace harbseal {

// How old a temporary file must be before it counts as left behind when nothing else
// tells: a write takes well under a second.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes from `folder` (not below it) the regular files whose names are temporary
// names of the atomic writers and that no running writer can own: a writer of a
// file changed under its change lock (FileChangeLock: ".NAME.lock") holds that lock
// while its temporary files exist, so a temporary of NAME (or of a backup of NAME,
// "NAME.YYYYMMDDHHMMSS") whose lock can be taken at once was left by a writer that
// is gone, however young it is; the temporary of a set's note (".replace-pending")
// goes when every lock of the folder can be taken. Temporaries of files without a
// lock file go when last changed more than `age` ago. Returns how many it removed; a
// folder that cannot be read removes none.
size_t removeStaleTemporaryFiles(const std::string& folder, std::chrono::seconds age = kStaleTemporaryAge);

}  // namespace harbseal
