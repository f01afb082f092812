#pragma once
// Puts the agent's local authority into the NSS databases browsers read their
// trust from, with certutil (libnss3-tools): the user's shared database
// ~/.pki/nssdb (Chromium and other NSS programs) and the database of every Firefox
// profile that a profiles.ini lists under the usual Firefox folders (Debian's,
// the older one, snap, flatpak). The entry's nickname marks it as the agent's, so
// that a second run changes nothing and removal takes exactly that entry.
#include <ostream>
#include <string>
#include <vector>

namespace harbseal {

constexpr const char* kTrustNickname = "Harbseal local authority";
// The nickname earlier instructions for trusting the authority by hand used; its
// entries are taken out with the agent's own so that one entry remains.
constexpr const char* kOlderTrustNickname = "harbseal";
// The file --install-trust leaves in a database folder it created: the folders it made
// for it, one a line, so that --remove-trust can take an emptied database away again.
constexpr const char* kCreatedMarker = "harbseal-created";

struct NssDatabase {
  std::string label;   // for the user: "Chromium and other NSS programs", "Firefox profile X"
  std::string folder;  // the folder certutil's sql: database lives in
  bool shared = false; // the user's ~/.pki/nssdb, created when missing
};

// The user's home folder: $HOME, else the password database's entry.
std::string homeFolder();

// The folders of the profiles a profiles.ini in `root` lists (relative paths taken
// from `root`), in the file's order; none when there is no profiles.ini.
std::vector<std::string> firefoxProfiles(const std::string& root);

// The four folders Firefox keeps its profiles.ini in, under `home`.
std::vector<std::string> firefoxRoots(const std::string& home);

// ~/.pki/nssdb first, then each Firefox profile whose folder exists.
std::vector<NssDatabase> nssDatabases(const std::string& home);

// The path of certutil on PATH; empty when it is not installed.
std::string certutilPath();

enum class TrustState {
  Trusted,   // the authority is there under the agent's nickname, trusted for web sites
  Missing,   // the database has no entry of that nickname
  Other,     // the nickname names another certificate (an older identity) or lacks the trust
  NoDatabase,
};

// What `database` holds for the authority whose PEM file is `authorityPem`.
TrustState trustState(const NssDatabase& database, const std::string& authorityPem);

// --install-trust: adds the authority to every database (creating ~/.pki/nssdb when
// missing), replacing an older entry of the agent's; says what it did per database
// on `out`. Returns 0, or an exit code (69: no certutil, 73: a database failed).
int installTrust(const std::string& authorityPem, const std::string& home, std::ostream& out);

// --remove-trust: deletes the agent's entries (either nickname) from every database
// found, and removes a database that --install-trust created once it holds no
// certificate and no key.
int removeTrust(const std::string& home, std::ostream& out);

}  // namespace harbseal
