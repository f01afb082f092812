#pragma once
// Whole-file writes that never leave a half-written file behind: the bytes go to a
// temporary file in the same folder, are flushed to disk, and only then take the
// target's name. A new file is readable by its owner only; a replaced file keeps its
// mode.
#include <string>

namespace harbseal {

// Replaces (or creates) `path`. False when anything fails; the old file is then
// unchanged and no temporary file is left. A new file gets `newFileMode`.
bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned newFileMode = 0600);

// Creates `path` only when it does not exist yet; an existing file is never
// replaced (false). Otherwise as writeFileAtomically.
bool createFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace harbseal
