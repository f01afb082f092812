#pragma once
// Where the soft token keeps its files: one certificate folder "quellmar/" under each
// application-data folder, holding one sub-folder per user certificate and the
// partner store TP.pfx; how a missing partner store is put in place; backups.
#include <optional>
#include <string>
#include <vector>

#include "platform/Settings.h"

namespace harbseal {

// The application-data folders in order, duplicates kept: the configured list
// (folders separated by ';') when there is one, else $XDG_DATA_HOME when it is
// absolute, else $HOME/.local/share. The environment is read at each call, as the
// user's profile folders are looked up at each use.
std::vector<std::string> applicationDataFolders(const std::optional<std::string>& configured);

// The certificate folder of every application-data folder, in directory form
// (ending with '/'), with `subPath` and `fileName` added when not empty.
std::vector<std::string> findCertificateFolders(const Settings& settings, const std::string& subPath = "",
                                                const std::string& fileName = "");

// The partner store path of a certificate folder.
std::string partnerStorePathOf(const std::string& certificateFolder);

// How the search for a TP.pfx to copy reports its progress.
enum class SearchLines { Log, Console };

// Copies TP.pfx from the current folder or its parent to `partnerStorePath` when
// that does not exist. Throws "EM0020" when neither source exists. An existing
// partner store is never replaced.
void ensurePartnerStore(const std::string& partnerStorePath, SearchLines lines);

// The path with a full stop and the local time (14 digits) appended.
std::string backupPath(const std::string& path);

// Copies the file; true when both sides are in a good state afterwards.
bool copyFile(const std::string& from, const std::string& to);

// Copies the file beside itself under its backup path. A backup is never replaced:
// when that name is taken (a second change within the same second), "_2", "_3", ...
// is appended. Then only the newest `kept` backups of the file stay; with 0 no backup
// is made and the old ones go. Returns the backup's path, or "" when none was made.
std::string backupFile(const std::string& path, unsigned kept);

// The backups of the file at `path` in its folder, oldest first.
std::vector<std::string> backupsOf(const std::string& path);

// At start, before any request: finishes the replacements a killed process left half
// done in the certificate folders and their sub-folders (under the locks of the files
// they name, and only when their writer is gone), then removes the temporary files
// killed writers left there (removeStaleTemporaryFiles).
void tidyCertificateFolders(const Settings& settings);

}  // namespace harbseal
