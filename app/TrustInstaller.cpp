#include "app/TrustInstaller.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/IniFileConfiguration.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harbseal {
namespace fs = std::filesystem;

namespace {

constexpr int kExitUnavailable = 69;
constexpr int kExitCantCreate = 73;

struct Run {
  int status = -1;
  std::string output;  // standard output and standard error together
};

Run runCertutil(const std::vector<std::string>& args) {
  Poco::Pipe output;
  Poco::ProcessHandle handle = Poco::Process::launch(certutilPath(), args, nullptr, &output, &output);
  Poco::PipeInputStream stream(output);
  Run run;
  Poco::StreamCopier::copyToString(stream, run.output);
  run.status = handle.wait();
  return run;
}

std::string database(const NssDatabase& db) { return "sql:" + db.folder; }

bool hasDatabase(const NssDatabase& db) { return fs::exists(fs::path(db.folder) / "cert9.db"); }

// The base64 body of every PEM certificate in `text`, without line ends.
std::vector<std::string> pemBodies(const std::string& text) {
  std::vector<std::string> bodies;
  std::istringstream lines(text);
  std::string line, body;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "-----BEGIN CERTIFICATE-----") {
      inside = true;
      body.clear();
    } else if (line == "-----END CERTIFICATE-----") {
      if (inside) bodies.push_back(body);
      inside = false;
    } else if (inside) {
      body += line;
    }
  }
  return bodies;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Trust flags certutil prints for the nickname ("CT,C,C" and the like), empty when
// the nickname is not there.
std::string trustFlags(const NssDatabase& db) {
  Run listing = runCertutil({"-L", "-d", database(db)});
  if (listing.status != 0) return "";
  std::istringstream lines(listing.output);
  std::string line;
  const std::string name = kTrustNickname;
  while (std::getline(lines, line)) {
    // "NICKNAME<blanks>FLAGS": the flags are the last word.
    const size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos) continue;
    const size_t gap = line.find_last_of(" \t", end);
    if (gap == std::string::npos) continue;
    const size_t nameEnd = line.find_last_not_of(" \t", gap);
    if (nameEnd != std::string::npos && line.substr(0, nameEnd + 1) == name)
      return line.substr(gap + 1, end - gap);
  }
  return "";
}

bool createDatabase(const NssDatabase& db, std::string& error) {
  // The folders this call makes, innermost first, for the marker.
  std::vector<std::string> made;
  for (fs::path folder = db.folder; !folder.empty() && !fs::exists(folder); folder = folder.parent_path()) {
    made.push_back(folder.string());
    if (folder == folder.parent_path()) break;
  }
  std::error_code failed;
  fs::create_directories(db.folder, failed);
  if (failed) {
    error = failed.message();
    return false;
  }
  ::chmod(db.folder.c_str(), 0700);
  Run created = runCertutil({"-N", "-d", database(db), "--empty-password"});
  if (created.status != 0) {
    error = created.output;
    return false;
  }
  // Only the shared database is marked: a Firefox profile's key4.db may come to hold
  // the key of the saved passwords, which no listing shows, so it is never removed.
  if (db.shared) {
    std::ofstream marker(fs::path(db.folder) / kCreatedMarker);
    for (const std::string& folder : made) marker << folder << '\n';
  }
  return true;
}

// Deletes every entry of `nickname`; the count deleted.
int deleteEntries(const NssDatabase& db, const char* nickname) {
  int deleted = 0;
  // A nickname may name several certificates; each -D takes one. The bound keeps a
  // certutil that reports success without deleting from looping for ever.
  while (deleted < 100 && runCertutil({"-D", "-d", database(db), "-n", nickname}).status == 0) ++deleted;
  return deleted;
}

// True when the database lists no certificate, no key and no module of its own. A
// database with a password does not show its keys without it and counts as holding some.
bool holdsNothing(const NssDatabase& db) {
  Run certificates = runCertutil({"-L", "-d", database(db)});
  if (certificates.status != 0) return false;
  std::istringstream lines(certificates.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line.rfind("Certificate Nickname", 0) == 0 || line.find("SSL,S/MIME,JAR/XPI") != std::string::npos) continue;
    return false;
  }
  Run keys = runCertutil({"-K", "-d", database(db), "-f", "/dev/null"});
  if (keys.status == 0 || keys.output.find("no keys found") == std::string::npos) return false;
  // A card's module registered in the database (modutil -add) is a line "library=PATH";
  // NSS's own module has an empty one.
  std::ifstream modules(fs::path(db.folder) / "pkcs11.txt");
  for (std::string entry; std::getline(modules, entry);)
    if (entry.rfind("library=", 0) == 0 && entry.find_first_not_of(" \t\r", 8) != std::string::npos) return false;
  return true;
}

// Removes a database --install-trust created when it holds nothing any more, with the
// folders made for it that are empty then; true when it went.
bool removeCreatedDatabase(const NssDatabase& db) {
  const fs::path marker = fs::path(db.folder) / kCreatedMarker;
  if (!db.shared || !fs::is_regular_file(marker) || !holdsNothing(db)) return false;
  std::vector<std::string> made;
  {
    std::ifstream in(marker);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) made.push_back(line);
  }
  std::error_code ignored;
  for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt", kCreatedMarker}) fs::remove(fs::path(db.folder) / file, ignored);
  // fs::remove takes a folder only when it is empty: one the user filled stays.
  for (const std::string& folder : made) fs::remove(folder, ignored);
  return true;
}

std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

std::vector<std::string> firefoxRoots(const std::string& home) {
  return {home + "/.mozilla/firefox", home + "/.config/mozilla/firefox",
          home + "/snap/firefox/common/.mozilla/firefox", home + "/.var/app/org.mozilla.firefox/.mozilla/firefox"};
}

std::vector<std::string> firefoxProfiles(const std::string& root) {
  std::vector<std::string> profiles;
  const fs::path ini = fs::path(root) / "profiles.ini";
  if (!fs::is_regular_file(ini)) return profiles;
  Poco::AutoPtr<Poco::Util::IniFileConfiguration> config;
  try {
    config = new Poco::Util::IniFileConfiguration(ini.string());
  } catch (const Poco::Exception&) {
    return profiles;
  }
  Poco::Util::AbstractConfiguration::Keys sections;
  config->keys(sections);
  // Sections come back sorted by name; Profile10 after Profile9 needs the number.
  std::vector<std::pair<long, std::string>> listed;
  for (const std::string& section : sections) {
    if (section.rfind("Profile", 0) != 0 || !config->has(section + ".Path")) continue;
    char* end = nullptr;
    const long number = std::strtol(section.c_str() + 7, &end, 10);
    listed.emplace_back(end && *end == '\0' ? number : -1, section);
  }
  std::sort(listed.begin(), listed.end());
  for (const auto& [number, section] : listed) {
    const std::string path = config->getString(section + ".Path");
    const bool relative = config->getString(section + ".IsRelative", "1") != "0";
    profiles.push_back(relative ? (fs::path(root) / path).string() : path);
  }
  return profiles;
}

std::vector<NssDatabase> nssDatabases(const std::string& home) {
  std::vector<NssDatabase> found{{"Chromium and other NSS programs", home + "/.pki/nssdb", true}};
  for (const std::string& root : firefoxRoots(home))
    for (const std::string& profile : firefoxProfiles(root))
      if (fs::is_directory(profile))
        found.push_back({"Firefox profile " + fs::path(profile).filename().string(), profile, false});
  return found;
}

std::string certutilPath() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/certutil";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TrustState trustState(const NssDatabase& db, const std::string& authorityPem) {
  if (!hasDatabase(db)) return TrustState::NoDatabase;
  Run listed = runCertutil({"-L", "-d", database(db), "-n", kTrustNickname, "-a"});
  if (listed.status != 0) return TrustState::Missing;
  const std::vector<std::string> ours = pemBodies(readFile(authorityPem));
  if (ours.empty()) return TrustState::Other;
  for (const std::string& body : pemBodies(listed.output))
    if (body == ours.front()) return trustFlags(db).rfind('C', 0) == 0 ? TrustState::Trusted : TrustState::Other;
  return TrustState::Other;
}

int installTrust(const std::string& authorityPem, const std::string& home, std::ostream& out) {
  if (certutilPath().empty()) {
    out << "certutil not found: install it with: sudo apt install libnss3-tools" << std::endl;
    return kExitUnavailable;
  }
  int result = 0;
  bool anyFirefox = false;
  for (const NssDatabase& db : nssDatabases(home)) {
    anyFirefox = anyFirefox || !db.shared;
    const std::string where = db.label + " (" + db.folder + "): ";
    std::string done;
    if (!hasDatabase(db)) {
      std::string error;
      if (!createDatabase(db, error)) {
        out << where << "cannot create the database: " << oneLine(error) << std::endl;
        result = kExitCantCreate;
        continue;
      }
      done = "created the database, ";
    }
    // An entry made by hand under the older nickname would stay beside the agent's.
    if (deleteEntries(db, kOlderTrustNickname) > 0) done += "removed the entry named \"" + std::string(kOlderTrustNickname) + "\", ";
    const TrustState state = trustState(db, authorityPem);
    if (state == TrustState::Trusted) {
      out << where << (done.empty() ? "already trusts the authority, nothing changed" : done + "already trusts the authority")
          << std::endl;
      continue;
    }
    if (state == TrustState::Other && deleteEntries(db, kTrustNickname) > 0) done += "replaced an older entry, ";
    // "C,,": a certificate authority trusted to identify web sites, nothing else.
    Run added = runCertutil({"-A", "-d", database(db), "-t", "C,,", "-n", kTrustNickname, "-i", authorityPem});
    if (added.status != 0) {
      out << where << done << "cannot add the authority: " << oneLine(added.output) << std::endl;
      result = kExitCantCreate;
      continue;
    }
    out << where << done << "added the authority" << std::endl;
  }
  if (!anyFirefox)
    out << "No Firefox profile found (none listed in profiles.ini under ~/.mozilla/firefox, "
           "~/.config/mozilla/firefox, the snap or the flatpak folder); run this again after "
           "starting Firefox once" << std::endl;
  out << "A browser that was running trusts the authority once restarted." << std::endl;
  return result;
}

int removeTrust(const std::string& home, std::ostream& out) {
  if (certutilPath().empty()) {
    out << "certutil not found: install it with: sudo apt install libnss3-tools" << std::endl;
    return kExitUnavailable;
  }
  for (const NssDatabase& db : nssDatabases(home)) {
    const std::string where = db.label + " (" + db.folder + "): ";
    if (!hasDatabase(db)) {
      out << where << "no database, nothing to remove" << std::endl;
      continue;
    }
    const int deleted = deleteEntries(db, kTrustNickname) + deleteEntries(db, kOlderTrustNickname);
    const bool gone = removeCreatedDatabase(db);
    out << where << (deleted > 0 ? "removed the authority" : "did not hold the authority")
        << (gone ? "; removed the database --install-trust had created, empty now" : deleted > 0 ? "" : ", nothing changed")
        << std::endl;
  }
  return 0;
}

}  // namespace harbseal
