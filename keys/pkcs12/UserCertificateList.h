#pragma once
// The user certificate list: one entry per user certificate sub-folder of every
// certificate folder, rebuilt from disk by each use. The list is process-wide; its
// lock is held across a rebuild and the caller's lookup, and callers get copies of
// the entries' paths, never references into the list.
#include <optional>
#include <string>
#include <vector>

#include "platform/Settings.h"

namespace harbseal {

// One user certificate: the sub-folder's name and the paths of its files.
struct UserCertificateEntry {
  std::string name;
  std::string path;                 // the Auth file (or the one file)
  std::string confidentialityPath;  // the Conf file; the Auth file's path when there is none
  std::string partnerStorePath;     // the partner store of the entry's certificate folder
};

// Rebuilds the list and returns the position of the first entry named `name`
// (exactly), or -1. Throws what the rebuild throws: "EM0020" when a partner store
// cannot be put in place, a failure that is not an error code when a certificate
// folder cannot be listed.
int selectUserCertificate(const Settings& settings, const std::string& name);

// A copy of the entry at `position`. When a rebuild in between moved the entries,
// the first entry named `name` is taken; none when there is no such entry.
std::optional<UserCertificateEntry> userCertificateEntry(int position, const std::string& name);

// Rebuilds the list and returns its names, in list order.
std::vector<std::string> userCertificateNames(const Settings& settings);

// The file list as the device list gives it: a JSON array of {"filename": name}.
std::string fileListText(const std::vector<std::string>& names);

}  // namespace harbseal
