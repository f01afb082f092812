#pragma once
// Whole-file writes that never leave a half-written file behind: the bytes go to a
// temporary file in the same folder, are flushed to disk, and only then take the
// target's name. A new file is readable by its owner only; a replaced file keeps its
// mode. A symbolic link stays a link: the file it leads to is replaced, keeping its
// mode, owner and group.
#include <string>

namespace harbseal {

// Replaces (or creates) `path`. False when anything fails, with errno telling why
// (these writers keep it through their cleanup); the old file is then unchanged and
// no temporary file is left. A new file gets `newFileMode`.
bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned newFileMode = 0600);

// Replaces (or creates) `path` readable and writable by its owner only (0600),
// whatever the old file's mode: for files that hold keys or the certificates a user
// trusts. A file the user may not write is refused like a direct write would be.
bool writePrivateFileAtomically(const std::string& path, const std::string& bytes);

// Creates `path` only when it does not exist yet; an existing file is never
// replaced (false). Otherwise as writeFileAtomically.
bool createFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace harbseal

namespace harbseal {

// True for the name (without folder) of a temporary file of these writers: a process
// killed while writing leaves one behind, and a folder listing must pass over it.
bool isTemporaryFileName(const std::string& fileName);

// The steps of these writers, for writers of several files at once: writes the bytes
// to a new temporary file beside `path` with `mode` and flushes it to disk; returns
// its name, or "" when it could not be written completely (nothing is left then).
std::string writeTemporary(const std::string& path, const std::string& bytes, unsigned mode);

// The temporary file of a replacement of `path`, written and flushed beside the file
// the replacement lands on: `path` itself, or the file a symbolic link there leads to,
// so that the link stays a link and its target takes the change. It gets `mode`, or
// the old file's mode when `keepMode` or when reached through a link; through a link
// the old file's owner and group are kept too. Returns the temporary file's name and
// sets `target` to the file to rename it over; "" (nothing left behind) when the file
// may not be written, the link leads nowhere, or the write fails.
std::string writeReplacement(const std::string& path, const std::string& bytes, unsigned mode, bool keepMode,
                             std::string& target);

// Creates `folder` and each missing folder above it with mode 0700 (existing ones
// keep theirs); true when it is a folder at the end.
bool makePrivateFolders(const std::string& folder);

// Makes a rename in the folder of `path` survive a power loss; a folder that cannot be
// synced leaves the rename to the system's own flushing.
void syncFolderOf(const std::string& path);

}  // namespace harbseal
