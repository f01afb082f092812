/*
 * Checks in turn what the agent depends on, from settings and identity to card modules and PIN
 * dialogs, and prints what it finds to the given stream. Plain findings are written directly,
 * while a finding that needs action goes through one local helper that adds a fix and counts it;
 * that count alone decides the return value. A few results carry over between steps: the authority
 * found with the identity is what the trust step looks for, and the registered modules decide
 * whether a missing configured module matters. The port step rests on a lookup through /proc that
 * can also be called by itself.
 */
#include "app/Doctor.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>
#include <PCSC/winscard.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/TrustInstaller.h"
#include "app/WebSocketServer.h"
#include "keys/card/ModuleSearch.h"
#include "keys/card/RegisteredModules.h"
#include "platform/LocalhostIdentity.h"
#include "platform/OriginPolicy.h"

namespace harbseal {
namespace fs = std::filesystem;

namespace {

// The separator goes in front of an item once the text is no longer empty, so {"a", "b"} gives "a,
// b", a single item stands bare and an empty list gives an empty string. Callers that want "none"
// for an empty list test for it themselves.
std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// Gives both the library's wording and the code in hex, as in "(0x8010001d)" for
// SCARD_E_NO_SERVICE, since the code is the form in which PC/SC errors are usually looked up.
std::string pcscError(LONG rc) {
  std::ostringstream text;
  text << pcsc_stringify_error(rc) << " (0x" << std::hex << static_cast<unsigned long>(rc) << ")";
  return text.str();
}

// The inode of the socket listening on `port` in one /proc/net table, with its uid.
bool findListening(const char* table, unsigned short port, unsigned long& inode, long& uid) {
  // A table that cannot be opened, such as tcp6 on a system without IPv6, makes the first read
  // fail and the loop end at once, so it counts as a table with no listener.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The heading names more columns than a row has words: the two queue sizes are joined by a
    // colon, and so are the timer and its expiry. The uid is therefore the eighth word and the
    // inode the tenth, after the timeout.
    std::string slot, local, remote, state, queues, timer, retransmits;
    long owner = -1;
    unsigned long node = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    fields >> std::ws;
    std::string timeout;
    fields >> timeout >> node;
    // The address and port are hexadecimal, as in 0100007F:1F90 for port 8080, hence the base of
    // 16 below. The state is tested before the port is converted, so connections using the same
    // local port are passed over.
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    // The outputs are written on a match alone; after a false return they hold what the caller put
    // in them.
    inode = node;
    uid = owner;
    return true;
  }
  return false;
}

}  // namespace

// Finds the listening socket's inode first, then the processes with a descriptor for that inode.
// The IPv6 table is read only if the IPv4 one has no listener on the port, and the first match is
// the socket reported.
PortHolder portHolder(unsigned short port) {
  PortHolder holder;
  unsigned long inode = 0;
  if (!findListening("/proc/net/tcp", port, inode, holder.uid) &&
      !findListening("/proc/net/tcp6", port, inode, holder.uid))
    return holder;
  holder.listening = true;
  // A socket descriptor's link in /proc/PID/fd reads like "socket:[12345]", so comparing the text
  // is enough to recognise the socket.
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    // /proc also holds entries such as "net" and "self"; a name made of digits alone is a process
    // id, which also keeps the std::stol below from meeting other text.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Another user's fd folder usually cannot be opened. The error code turns that into an empty
    // loop, so the holder may come back as listening with no process listed, a case runDoctor
    // reports separately.
    std::error_code unreadable;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
      // A descriptor may be closed while the folder is being read. The link then reads as an empty
      // path, which differs from the target, and the search goes on.
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone).string() != target) continue;
      // The name stays empty if the process ends before its comm file is read; the pid is reported
      // all the same.
      PortHolder::Process holding{std::stol(pid), ""};
      std::ifstream comm(process.path() / "comm");
      std::getline(comm, holding.name);
      holder.processes.push_back(holding);
      // One descriptor is enough to list a process once, however many copies it has. The outer
      // loop goes on, because several processes can share one listening socket.
      break;
    }
  }
  return holder;
}

// Returns 0 when nothing was reported through the helper below and 1 otherwise. A failed check
// does not end the run; later ones are skipped or shortened only where they need its result.
int runDoctor(const Poco::Util::AbstractConfiguration& config, const std::vector<std::string>& settingsFiles,
              const std::vector<std::string>& skippedSettings, std::ostream& out) {
  int problems = 0;
  // Use this for a finding the user has to act on, and write to the stream directly for plain
  // information: each call here turns the return value into 1.
  auto wrong = [&](const std::string& line, const std::string& fix) {
    ++problems;
    out << line << " -- fix: " << fix << std::endl;
  };

  // Settings.
  if (settingsFiles.empty())
    out << "Settings: no settings file read, defaults in use (your own go in " << userConfigFolder()
        << "harbseal.properties)" << std::endl;
  else
    out << "Settings: read " << joined(settingsFiles) << std::endl;
  for (const std::string& skipped : skippedSettings)
    wrong("Settings: skipped " + skipped,
          "remove the file, or make it and the folders above it yours (or root's) and writable by you alone");

  // Identity.
  const LocalhostIdentityFiles files = localhostIdentityFiles(config);
  // Stays empty when there is no certificate file. The trust step then has nothing to look for and
  // prints nothing, as the missing identity has already been reported.
  std::string authority;
  // These paths are relative to the folder this check is run from, so the line is a note that
  // counts as no problem, and the configured identity files are still examined.
  if (fs::exists("HARBSEL.pem") || fs::exists("../HARBSEL.pem")) {
    out << "Identity: HARBSEL.pem of the folder the agent runs in, when it runs here; trust its issuer yourself"
        << std::endl;
  }
  if (!fs::exists(files.certificate)) {
    wrong("Identity: " + files.certificate + " does not exist yet",
          "harbseal --install-trust (it makes the identity), or start the agent once");
  } else {
    authority = certificateToTrust(files);
    try {
      Poco::Crypto::X509Certificate certificate(files.certificate);
      const std::string expires = Poco::DateTimeFormatter::format(certificate.expiresOn(), "%Y-%m-%d");
      if (certificate.expiresOn() < Poco::Timestamp())
        wrong("Identity: " + files.certificate + " expired on " + expires,
              "move it and " + files.privateKey + " aside, start the agent (it makes a new one), then "
              "harbseal --install-trust");
      else
        out << "Identity: " << files.certificate << " (issued by " << authority << "), valid until " << expires
            << std::endl;
    } catch (const Poco::Exception& e) {
      wrong("Identity: " + files.certificate + " cannot be read: " + e.displayText(),
            "move it aside and start the agent to make a new one, then harbseal --install-trust");
    }
  }

  // Trust.
  if (certutilPath().empty()) {
    wrong("Trust: cannot look, certutil is not installed", "sudo apt install libnss3-tools");
  } else if (!authority.empty()) {
    bool anyFirefox = false;
    for (const NssDatabase& db : nssDatabases(homeFolder())) {
      // A database not marked as shared is taken for a Firefox profile's. Finding none gives the
      // note after the loop and not a problem.
      anyFirefox = anyFirefox || !db.shared;
      const std::string where = "Trust in " + db.label + " (" + db.folder + "): ";
      switch (trustState(db, authority)) {
        case TrustState::Trusted: out << where << "trusted" << std::endl; break;
        case TrustState::NoDatabase: wrong(where + "no database yet", "harbseal --install-trust"); break;
        case TrustState::Missing: wrong(where + "not trusted", "harbseal --install-trust"); break;
        case TrustState::Other: wrong(where + "holds an older authority of the agent", "harbseal --install-trust"); break;
      }
    }
    // Firefox makes its profile, and the database in it, when it first starts.
    if (!anyFirefox)
      out << "Trust in Firefox: no Firefox profile yet (Firefox makes one when it first starts; then run "
             "harbseal --install-trust)"
          << std::endl;
  }

  // Port.
  const unsigned short port = configuredPort(config);
  const PortHolder holder = portHolder(port);
  const std::string portText = "Port " + std::to_string(port) + ": ";
  // The order of these tests matters. The uid comes from the socket table, which is readable for
  // sockets of other users too, while their processes mostly are not; tested later, another user's
  // program would be reported as a hidden process.
  if (!holder.listening)
    wrong(portText + "nothing listens",
          "systemctl --user enable --now harbseal.socket (or harbseal.service), or run harbseal");
  else if (holder.uid != static_cast<long>(::getuid()))
    wrong(portText + "held by another user (uid " + std::to_string(holder.uid) + ")",
          "set WebSocketServer.port to a free port, or ask that user to stop the program");
  else {
    // With socket activation the service manager holds the socket, and the agent too
    // while it runs.
    const PortHolder::Process* agent = nullptr;
    const PortHolder::Process* manager = nullptr;
    for (const PortHolder::Process& process : holder.processes) {
      if (process.name == "harbseal") agent = &process;
      // The kernel cuts comm to 15 characters, so a name like systemd-socket-activate arrives as
      // "systemd-socket-"; the prefix test still matches it.
      if (process.name == "systemd" || process.name.rfind("systemd-socket", 0) == 0) manager = &process;
    }
    // The agent takes precedence over the manager. With systemd (pid 900) and harbseal (pid 4321)
    // both holding the socket, the line names pid 4321 and adds that the service manager started
    // it.
    if (agent)
      out << portText << "listening, held by harbseal (pid " << agent->pid << ")"
          << (manager ? ", started by the service manager" : "") << std::endl;
    else if (manager)
      out << portText << "listening, held by the service manager (harbseal.socket), which starts the agent at "
          "the first connection" << std::endl;
    else if (holder.processes.empty())
      wrong(portText + "held by a process hidden from you", "find it with sudo ss -tlnp and stop it, or set WebSocketServer.port");
    else
      wrong(portText + "held by " + holder.processes.front().name + " (pid " +
                std::to_string(holder.processes.front().pid) + "), not the agent",
            "stop that program or set WebSocketServer.port");
  }

  // Origins.
  OriginApprovals approvals(defaultOriginApprovalsFile());
  const OriginLists lists = approvals.lists();
  const std::string configured = config.getString("WebSocketServer.allowedOrigins", "");
  // One output line is built up here from optional parts and ended below. Origins awaiting
  // approval are shown but not counted as a problem.
  out << "Approved origins: " << (lists.approved.empty() ? "none" : joined(lists.approved)) << " (in "
      << approvals.path() << ")";
  if (!configured.empty()) out << "; WebSocketServer.allowedOrigins: " << configured;
  if (!lists.pending.empty())
    out << "; refused, awaiting approval: " << joined(lists.pending) << " (approve with harbseal --allow-origin=ORIGIN)";
  out << std::endl;

  // pcscd and readers.
  SCARDCONTEXT context = 0;
  // The context is valid only on success, so the reader listing and the release both stay inside
  // the last branch.
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) {
    // The card readers are behind pcscd: without it no reader and no card is seen.
    wrong("pcscd: not running, so no card reader can be seen: " + pcscError(rc),
          "sudo systemctl start pcscd.socket (and enable it: sudo systemctl enable --now pcscd.socket; "
          "not installed: sudo apt install pcscd)");
  } else if (rc != SCARD_S_SUCCESS) {
    wrong("pcscd: not reachable: " + pcscError(rc), "sudo apt install pcscd && sudo systemctl enable --now pcscd.socket");
  } else {
    out << "pcscd: reachable" << std::endl;
    DWORD length = 0;
    std::vector<std::string> readers;
    // The first call, without a buffer, asks for the size of the list; the second fills it. If
    // either fails, the list of readers stays empty and is reported as none found.
    rc = SCardListReaders(context, nullptr, nullptr, &length);
    if (rc == SCARD_S_SUCCESS && length > 0) {
      // The names come back to back, each ended by a null, with an empty name last. For
      // "AB\0C\0\0" the size is 6: the walk goes from 0 to 3 to 5, where it meets the final null
      // and stops.
      std::string names(length, '\0');
      if (SCardListReaders(context, nullptr, names.data(), &length) == SCARD_S_SUCCESS)
        for (const char* name = names.c_str(); *name; name += std::char_traits<char>::length(name) + 1)
          readers.emplace_back(name);
    }
    if (readers.empty())
      wrong("Card readers: none found", "plug in the card reader (lsusb shows it; pcsc_scan lists what pcscd sees)");
    else
      out << "Card readers: " << joined(readers, "; ") << std::endl;
    SCardReleaseContext(context);
  }

  // Card module.
  const CardModuleSettings module = configuredCardModule();
  const CardModulePaths paths = findCardModule(module, false);
  std::string found;
  for (const std::string& skipped : paths.skipped)
    wrong("Card module: skipped " + skipped,
          "remove the file, or make it and the folders above it yours (or root's) and writable by you alone");
  if (!paths.refused.empty()) {
    wrong("Card module: " + paths.module + " not loaded: " + paths.refused,
          "put the module where only you (or root) can write, and set Card.module to its path");
  } else if (paths.module.find('/') != std::string::npos) {
    // A value with a slash names one file, so its existence is what is checked and the module is
    // not loaded here. A relative path is printed in full, since it depends on the current folder.
    if (fs::exists(paths.module)) found = fs::absolute(paths.module).string();
  } else if (void* library = ::dlopen(module.module.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    // The system's library search, as the loader would do it.
    ::dlclose(library);
    // A successful load shows that the loader finds the library but not in which folder, so the
    // text names the folders in general.
    found = module.module + " (from the system's library folders)";
  }
  // The modules registered with p11-kit, used after the configured one.
  std::vector<std::string> registered;
  // With p11-kit turned off the list stays empty, so a configured module that is not found becomes
  // a problem. With it on, one registered module is enough to make the same finding plain
  // information.
  if (module.p11kit)
    for (const RegisteredModuleFile& file : registeredModuleFiles())
      registered.push_back(file.name + " (" + file.path + ")");
  // Cards are read when any module is there: the configured one is only one of them,
  // and certificate files need none.
  if (!found.empty())
    out << "Card module: " << found << std::endl;
  else if (!registered.empty())
    out << "Card module: " << module.module << " is not installed (only that vendor's cards need it); cards are "
           "read through the modules registered with p11-kit"
        << std::endl;
  else
    wrong("Card module: none usable: " + module.module + " not found (Card.module, Card.installDir " +
              module.installDir + ")" + (module.p11kit ? " and no module registered with p11-kit" : ""),
          "install your card's PKCS#11 module (the vendor's, or opensc-pkcs11 for many cards) or set Card.module "
          "to its path; certificate files (type \"0\") need no card module");
  if (!module.p11kit)
    out << "Card modules registered with p11-kit: not used (Card.p11kit = false)" << std::endl;
  else
    out << "Card modules registered with p11-kit: " << (registered.empty() ? "none" : joined(registered)) << std::endl;

  // The agent's own dialogs, for requests that carry no PIN and for new origins.
  const PinDialogSettings dialog = readPinDialogSettings(config);
  const std::vector<std::string> programs = dialogPrograms(dialog);
  if (!graphicalSession()) {
    out << "PIN dialog: no graphical session here (DISPLAY and WAYLAND_DISPLAY unset): the agent asks nothing "
           "when it runs like this, and pages must send the PIN"
        << std::endl;
  } else if (programs.empty()) {
    wrong("PIN dialog: no dialog program found (Pin.program " + dialog.program +
              ", nor pinentry-gnome3, pinentry-qt, pinentry-gtk-2, pinentry-gtk2)",
          "sudo apt install pinentry-gtk2 (or pinentry-gnome3, pinentry-qt)");
  } else {
    std::string usable;
    std::vector<std::string> failing;
    // The loop goes on after the first usable program so that the failing ones after it are listed
    // too. If the first and third of three fail, the second is shown as the dialog and the other
    // two as passed over; failures count as a problem only when no program is usable.
    for (const std::string& path : programs) {
      const std::string problem = dialogProgramProblem(path);
      if (!problem.empty()) failing.push_back(path + " " + problem);
      else if (usable.empty()) usable = path;
    }
    if (usable.empty())
      wrong("PIN dialog: no dialog can be shown: " + joined(failing, "; "),
            "sudo apt install pinentry-gtk2, or start the agent from your desktop session");
    else
      out << "PIN dialog: " << usable << (failing.empty() ? "" : " (passed over: " + joined(failing, "; ") + ")")
          << std::endl;
  }

  // The browser's side.
  out << "Hint: pages of public sites need the browser's permission to reach the agent on this machine "
         "(Chromium: the site's settings, \"Apps on device\": Allow; \"Local network\" is the row for other devices)"
      << std::endl;
  // The number of problems is reduced to 0 or 1, so callers can tell whether something is wrong
  // but not how much.
  return problems == 0 ? 0 : 1;
}

}  // namespace harbseal
