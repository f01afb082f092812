/*
 * Turns command-line options and layered settings files into either one short command or a running
 * TLS server. POCO calls the option handlers first, then initialize, then main; the handlers
 * mostly record what was asked, and main acts on it. The free functions turn configuration text
 * into typed settings and throw on values they refuse, and readSettings gathers them before the
 * agent takes its lock or port. Serving needs a fixed order: settings, lock, PIN record, origin
 * policy, TLS context, socket, server. The main thread then sleeps until a termination signal,
 * after which the server stops before the card module is unloaded.
 */
#include "app/WebSocketServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>
#include <Poco/Util/OptionSet.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "app/ConnectionLimits.h"
#include "app/ConnectionServer.h"
#include "app/Doctor.h"
#include "app/LocalUserFilter.h"
#include "app/PinAttemptRecord.h"
#include "app/RequestHandlerFactory.h"
#include "app/SettingsFiles.h"
#include "app/SocketActivation.h"
#include "app/TrustAnchorImport.h"
#include "app/TlsContext.h"
#include "app/TrustInstaller.h"
#include "keys/card/CardModules.h"
#include "keys/card/ModuleSearch.h"
#include "keys/pkcs12/CertificateFolders.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "platform/AgentLock.h"
#include "platform/DaemonLog.h"
#include "platform/LocalhostIdentity.h"
#include "platform/OriginPolicy.h"
#include "platform/ProcessSecrets.h"
#include "pki/Timestamp.h"
#include "platform/StaleTemporaryFiles.h"
#include "util/CryptoInit.h"
#include "util/Log.h"
#include "util/ServerLog.h"

namespace harbseal {

using Poco::Util::Option;
using Poco::Util::OptionCallback;

// Runs before POCO forks for --daemon, while initialize calls the same function again in the
// process that goes on to serve, so it has to tolerate being called twice.
WebSocketServer::WebSocketServer() { initCryptoLibrary(); }

WebSocketServer::~WebSocketServer() = default;

// Called after the options were handled, so application.runAsDaemon and the files of --config are
// already in config(). The remaining files are loaded before the base class runs, because its
// logging subsystem reads its keys from them.
void WebSocketServer::initialize(Poco::Util::Application& self) {
  // A daemon's standard streams lead to /dev/null: its log goes to the user's state folder.
  const bool daemon = config().getBool("application.runAsDaemon", false);
  // Redirects before any settings file is read, so that a complaint about one of them reaches the
  // log. Its size limit may be set in those files, so rotation has to wait until they are loaded.
  if (daemon) sendOutputToFile(daemonLogPath());
  // The file beside the program (as POCO finds it), then the system's and the
  // user's; the --config files were added at a higher priority already.
  SettingsFileList program = trustedSettingsFiles(programSettingsFiles(
      config().getString("application.dir", ""), config().getString("application.baseName", "")));
  // Among files of equal priority the one loaded later wins, so the loading order decides: a key
  // set both beside the program and in the user's file takes the user's value.
  for (const std::string& path : program.read) loadConfiguration(path, PRIO_DEFAULT);
  const SettingsFileList more = addSystemAndUserSettings(config(), PRIO_DEFAULT);
  std::vector<std::string> read = program.read;
  read.insert(read.end(), more.read.begin(), more.read.end());
  // handleOption has already put the --config files in this list. The default files go in front of
  // them to keep the order from lowest to highest priority.
  settingsFiles_.insert(settingsFiles_.begin(), read.begin(), read.end());
  skippedSettingsFiles_ = program.skipped;
  skippedSettingsFiles_.insert(skippedSettingsFiles_.end(), more.skipped.begin(), more.skipped.end());
  // The daemon's own file is kept below its size with one old file beside it; run
  // by systemd in the foreground, the lines go to the journal instead.
  if (daemon)
    rotateOutputFileAt(daemonLogPath(), static_cast<unsigned long long>(config().getInt64(
                                            "DaemonLog.maxBytes", static_cast<Poco::Int64>(kDefaultDaemonLogBytes))));
  // Sets up logging from the "logging" keys, so it must follow the loading above and precede the
  // channel chosen below, which it could otherwise replace.
  ServerApplication::initialize(self);
  // Without logging settings, server events go to standard error one write per line.
  Poco::Util::AbstractConfiguration::Keys loggingKeys;
  config().keys("logging", loggingKeys);
  // The empty name addresses the root logger and its descendants, so loggers that exist already
  // get the channel too.
  if (loggingKeys.empty()) Poco::Logger::setChannel("", new LineChannel(STDERR_FILENO));
  // The program's own first line, for the agent and its help; the commands print only
  // what they are for.
  if (!runsCommand()) {
    // getcwd fails when the path does not fit in 256 bytes or the folder is gone; the line is then
    // printed with an empty path.
    char current[256] = "";
    if (!getcwd(current, sizeof current)) current[0] = '\0';
    printLog("Current page =%s", current);
  }
  initCryptoLibrary();
}

void WebSocketServer::uninitialize() { ServerApplication::uninitialize(); }

// A name added here needs its branch in handleOption, which receives the full name even for -h or
// -c. POCO rejects a second use of an option that is not repeatable, so only the repeatable ones
// need to collect several values.
void WebSocketServer::defineOptions(Poco::Util::OptionSet& options) {
  ServerApplication::defineOptions(options);
  options.addOption(Option("help", "h", "display help information on command line arguments")
                        .required(false)
                        .repeatable(false));
  options.addOption(Option("config", "c", "load configuration from FILE, over the default files")
                        .required(false)
                        .repeatable(true)
                        .argument("FILE"));
  options.addOption(Option("idle-exit", "", "when started by harbseal.socket: exit after SECONDS without a connection")
                        .required(false)
                        .repeatable(false)
                        .argument("SECONDS"));
  options.addOption(Option("install-trust", "", "make the browsers of this user trust the agent (NSS databases, with certutil), then exit")
                        .required(false)
                        .repeatable(false));
  options.addOption(Option("remove-trust", "", "take that trust back, then exit")
                        .required(false)
                        .repeatable(false));
  options.addOption(Option("doctor", "", "check what the agent needs, one line each with a fix, then exit")
                        .required(false)
                        .repeatable(false));
  options.addOption(Option("allow-origin", "", "let the pages of ORIGIN (such as https://app.example) use the agent, then exit")
                        .required(false)
                        .repeatable(true)
                        .argument("ORIGIN"));
  options.addOption(Option("import-cert", "", "show the certificate in FILE and, once confirmed, add it to the partner stores (the way to add a CA or self-signed one), then exit")
                        .required(false)
                        .repeatable(false)
                        .argument("FILE"));
  options.addOption(Option("revoke-origin", "", "take back the approval of ORIGIN, then exit")
                        .required(false)
                        .repeatable(true)
                        .argument("ORIGIN"));
}

// The base call comes first because it runs the callbacks of POCO's own options; --daemon sets
// application.runAsDaemon that way. The branches below store the request and leave the work to
// main, except that --config loads its file at once.
void WebSocketServer::handleOption(const std::string& name, const std::string& value) {
  ServerApplication::handleOption(name, value);
  if (name == "help") {
    helpRequested_ = true;
    // Options after --help are not looked at, so a bad value there cannot prevent the help. Those
    // before it were handled, but main tests helpRequested_ first: --doctor --help prints the
    // help.
    stopOptionsProcessing();
  } else if (name == "config") {
    // A lower number is a higher priority than the default files' 0.
    loadConfiguration(value, PRIO_DEFAULT - 10);
    // Made absolute now, while a relative name still refers to the folder the command was typed
    // in; a daemon changes to / afterwards. With two --config files the later one overrides the
    // earlier and also stands later here.
    settingsFiles_.push_back(Poco::Path(value).absolute().toString());
  } else if (name == "idle-exit") {
    // Zero is refused because idleExit_ uses it for "not given". Text such as 1.5 or 10s fails the
    // parse and ends in the same exception.
    unsigned seconds = 0;
    if (!Poco::NumberParser::tryParseUnsigned(value, seconds) || seconds == 0)
      throw Poco::Util::InvalidArgumentException("--idle-exit takes a whole number of seconds above 0: " + value);
    idleExit_ = std::chrono::seconds(seconds);
  } else if (name == "install-trust" || name == "remove-trust" || name == "doctor") {
    // One slot for three options, so the last one given wins: --doctor --install-trust installs
    // the trust and runs no check.
    command_ = name;
  } else if (name == "import-cert") {
    importCertFile_ = value;
  } else if (name == "allow-origin" || name == "revoke-origin") {
    // Kept in command-line order, which is also the order of execution: allowing and then revoking
    // the same origin leaves it revoked.
    originChanges_.emplace_back(name == "allow-origin", value);
  }
}

void WebSocketServer::displayHelp() {
  Poco::Util::HelpFormatter helpFormatter(options());
  helpFormatter.setCommand(commandName());
  helpFormatter.setUsage("OPTIONS");
  helpFormatter.setHeader("A sample HTTP server supporting the WebSocket protocol.");
  // The port in this text is fixed: a configured WebSocketServer.port does not show here, and a
  // new default in configuredPort has to be repeated in it.
  helpFormatter.setFooter(
      "Harbseal is a signing agent for web pages: it runs on this computer, and pages of the sites you "
      "approve ask it to sign or encrypt with your certificate files or your smart card, asking you for "
      "the PIN in its own dialog. Run without options, it serves them on wss://localhost:9991 (its console "
      "page is https://localhost:9991/). harbseal --install-trust makes your browsers trust it; "
      "harbseal --doctor checks what it needs. More: man harbseal");
  helpFormatter.format(std::cout);
}

// Applies the changes one at a time and stops at the first that fails; those before it stay made.
// With a valid origin followed by a malformed one, the first is approved and the exit code is
// still EXIT_USAGE.
int WebSocketServer::changeOriginApprovals() {
  OriginApprovals approvals(defaultOriginApprovalsFile());
  for (const auto& [allow, text] : originChanges_) {
    // Approvals are made and revoked under the normalised form, so both options must pass through
    // the same function to meet on one entry.
    std::optional<std::string> origin = normalizeOrigin(text);
    if (!origin) {
      std::cerr << "Not an origin: \"" << text << "\" (write it as scheme://host or scheme://host:port)" << std::endl;
      return EXIT_USAGE;
    }
    try {
      if (allow) {
        approvals.approve(*origin);
        std::cout << "Approved " << *origin << " in " << approvals.path() << std::endl;
      } else if (approvals.revoke(*origin)) {
        std::cout << "Revoked " << *origin << " in " << approvals.path() << std::endl;
      } else {
        // Revoking what was not approved is reported but is no failure: the loop goes on and the
        // exit code can still be EXIT_OK.
        std::cout << *origin << " was not approved" << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return EXIT_CANTCREAT;
    }
  }
  return EXIT_OK;
}

namespace {
// Five requests leave four gaps of at most two seconds, so a connection can hold its serving
// thread idle between requests for about 8 s in all.
constexpr int kMaxKeepAliveRequests = 5;
constexpr long kKeepAliveSeconds = 2;
}  // namespace

// The mask keeps the low 16 bits: 75527 becomes 75527 - 65536 = 9991, and -1 becomes 65535. Text
// that is not a number makes getInt throw.
unsigned short configuredPort(const Poco::Util::AbstractConfiguration& config) {
  return static_cast<unsigned short>(config.getInt("WebSocketServer.port", 9991) & 0xFFFF);
}

std::string configuredAddress(const Poco::Util::AbstractConfiguration& config) {
  return config.getString("WebSocketServer.address", "127.0.0.1");
}

namespace {
// The default arrives as text so that it passes the same checks as a configured value. Accepted
// are numbers above 0 and up to 3600, decimals included; `key` is used in the message so that the
// user sees which setting to change.
std::chrono::milliseconds configuredSeconds(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                            const std::string& unset) {
  const std::string text = config.getString(key, unset);
  double seconds = 0;
  // isfinite is needed beside the range tests because NaN compares false with both bounds and
  // would otherwise pass.
  if (!Poco::NumberParser::tryParseFloat(text, seconds) || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 3600)
    throw std::invalid_argument(key + " must be a number of seconds above 0: " + text);
  // Rounded up so that a tiny positive value does not become a deadline of zero: 0.0004 s is 0.4
  // ms and gives 1 ms, while 2.5 s gives 2500 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}
}  // namespace

std::chrono::milliseconds configuredRequestDeadline(const Poco::Util::AbstractConfiguration& config) {
  return configuredSeconds(config, "WebSocketServer.requestDeadline", "10");
}

std::chrono::milliseconds configuredQuietDeadline(const Poco::Util::AbstractConfiguration& config) {
  return configuredSeconds(config, "WebSocketServer.quietDeadline", "300");
}

// Keeps "not set" apart from "set to nothing": a key with an empty value yields an empty string,
// not nullopt.
std::optional<std::string> configuredApplicationDataFolders(const Poco::Util::AbstractConfiguration& config) {
  if (!config.hasProperty("CertificateFolders.appData")) return std::nullopt;
  return config.getString("CertificateFolders.appData");
}

// The fallbacks are the struct's own initial values, so the defaults live in CardModuleSettings
// alone. main calls this before the commands and again through readSettings when serving.
CardModuleSettings readCardModuleSettings(const Poco::Util::AbstractConfiguration& config) {
  CardModuleSettings card;
  card.module = config.getString("Card.module", card.module);
  card.installDir = config.getString("Card.installDir", card.installDir);
  card.companion = config.getString("Card.companion", card.companion);
  card.p11kit = config.getBool("Card.p11kit", card.p11kit);
  return card;
}

PinDialogSettings readPinDialogSettings(const Poco::Util::AbstractConfiguration& config) {
  PinDialogSettings dialog;
  dialog.prompt = pinPromptNamed(config.getString("Pin.prompt", "empty"));
  dialog.program = config.getString("Pin.program", dialog.program);
  // The fallback is the struct's own timeout in whole seconds, and it passes the same check as a
  // configured one: 1 and 3600 are accepted, 0 and 3601 throw.
  const int timeout = config.getInt("Pin.timeout", static_cast<int>(dialog.timeout.count()));
  if (timeout <= 0 || timeout > 3600)
    throw std::invalid_argument("Pin.timeout must be a number of seconds from 1 to 3600: " + std::to_string(timeout));
  dialog.timeout = std::chrono::seconds(timeout);
  return dialog;
}

SignatureSettings readSignatureSettings(const Poco::Util::AbstractConfiguration& config) {
  SignatureSettings signature;
  const std::string level = config.getString("Signature.level", "plain");
  // Names are compared exactly, case included, so "b-t" is refused rather than quietly treated as
  // plain.
  if (level == "plain") {
    signature.level = SignatureLevel::Plain;
  } else if (level == "B-B") {
    signature.level = SignatureLevel::BaselineB;
  } else if (level == "B-T") {
    signature.level = SignatureLevel::BaselineT;
  } else {
    throw std::invalid_argument("Signature.level must be plain, B-B or B-T: " + level);
  }
  const std::string policy = config.getString("Timestamp.policy", "required");
  if (policy == "required") {
    signature.timestampPolicy = TimestampPolicy::Required;
  } else if (policy == "optional") {
    signature.timestampPolicy = TimestampPolicy::Optional;
  } else {
    throw std::invalid_argument("Timestamp.policy must be required or optional: " + policy);
  }
  signature.timestampUrl = config.getString("Timestamp.url", "");
  signature.timestampTrustFile = config.getString("Timestamp.trust", "");
  const bool urlGiven = !signature.timestampUrl.empty();
  if (urlGiven && signature.timestampUrl.rfind("http://", 0) != 0 && signature.timestampUrl.rfind("https://", 0) != 0)
    throw std::invalid_argument("Timestamp.url must be an http:// or https:// address: " + signature.timestampUrl);
  if (signature.level != SignatureLevel::BaselineT) return signature;

  if (!urlGiven) throw std::invalid_argument("Signature.level B-T needs Timestamp.url");
  if (signature.timestampTrustFile.empty()) throw std::invalid_argument("Signature.level B-T needs Timestamp.trust");
  // The roots are read once, now: a file that cannot be read stops the start instead
  // of failing each signing later.
  std::ifstream in(signature.timestampTrustFile, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // The contents are kept, not just the path, so a change to the file takes effect only at the
  // next start.
  signature.timestampTrust = text.str();
  // A file that cannot be opened leaves `in` false. An empty one, or one without certificates,
  // opens well enough and is caught by the count of zero.
  if (!in || countPemCertificates(signature.timestampTrust) == 0)
    throw std::invalid_argument("Timestamp.trust must name a readable PEM file of certificates: " +
                                signature.timestampTrustFile);
  return signature;
}

// Any of these reads may throw, and main calls this before taking the lock, so a bad value ends
// the start with nothing to undo.
Settings readSettings(const Poco::Util::AbstractConfiguration& config) {
  Settings settings;
  settings.port = configuredPort(config);
  settings.address = configuredAddress(config);
  settings.requestDeadline = configuredRequestDeadline(config);
  settings.quietDeadline = configuredQuietDeadline(config);
  settings.allowedOrigins = config.getString("WebSocketServer.allowedOrigins", "");
  settings.askOrigins = config.getBool("WebSocketServer.askOrigins", settings.askOrigins);
  settings.pinDialog = readPinDialogSettings(config);
  settings.softTokenCacheLifetime = std::chrono::seconds(
      config.getInt("SoftToken.cacheSeconds", static_cast<int>(settings.softTokenCacheLifetime.count())));
  // Clamped before the cast, because -1 as an unsigned number would be 4294967295 backups; it
  // becomes 0 instead.
  settings.softTokenBackups = static_cast<unsigned>(
      std::max(0, config.getInt("SoftToken.backups", static_cast<int>(settings.softTokenBackups))));
  if (config.hasProperty("HTMLFile.installDir")) settings.pageInstallDir = config.getString("HTMLFile.installDir");
  settings.applicationDataFolders = configuredApplicationDataFolders(config);
  settings.card = readCardModuleSettings(config);
  settings.signature = readSignatureSettings(config);
  settings.localhostIdentity = localhostIdentityFiles(config);
  return settings;
}

// The first matching branch returns and the rest is ignored: help, origin changes, doctor,
// remove-trust, install-trust, import. With --doctor and --allow-origin together only the approval
// is made. The commands return before the lock and the port are taken, so they can run while an
// agent is serving.
int WebSocketServer::main(const std::vector<std::string>&) {
  protectProcessSecrets();
  if (helpRequested_) {
    displayHelp();
    return Application::EXIT_OK;
  }
  if (!originChanges_.empty()) return changeOriginApprovals();
  // The doctor looks for the card module where a request would load it from.
  useCardModuleSettings(readCardModuleSettings(config()));
  if (command_ == "doctor") return runDoctor(config(), settingsFiles_, skippedSettingsFiles_, std::cout);
  if (command_ == "remove-trust") return removeTrust(homeFolder(), std::cout);
  if (command_ == "install-trust") {
    const LocalhostIdentityFiles files = localhostIdentityFiles(config());
    // The identity has to exist before its certificate can be handed to the browsers, so on a new
    // machine this command makes it first. readSettings gets its files from the same function, so
    // server and command agree on them.
    const IdentityCheck check = ensureLocalhostIdentity(files);
    for (const std::string& line : replacementLines(check, files)) std::cout << line << std::endl;
    if (check.generated) std::cout << "Made the agent's identity: " << files.certificate << std::endl;
    return installTrust(certificateToTrust(files), homeFolder(), std::cout);
  }
  if (!importCertFile_.empty()) {
    // The import needs only where the certificate folders are.
    Settings folders;
    folders.applicationDataFolders = configuredApplicationDataFolders(config());
    return importCertificateFromCommandLine(folders, importCertFile_, std::cin, std::cout, std::cerr);
  }

  // A peer that goes away while an answer is written must end that write with an
  // error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Started by harbseal.socket, the agent serves the socket it was given.
  std::optional<Poco::Net::ServerSocket> passed = passedListeningSocket();
  // With a socket of its own, an agent that exits leaves nobody listening. Only a service manager
  // that keeps the socket open can start it again, so the option is refused otherwise.
  if (idleExit_.count() > 0 && !passed) {
    std::cerr << "--idle-exit applies only when the service manager passes the listening socket (harbseal.socket)"
              << std::endl;
    return EXIT_USAGE;
  }

  settings_ = readSettings(config());
  // A passed socket decides the port, whatever WebSocketServer.port says. The lock, PIN record,
  // origin policy and log lines below use this value, so they match the port really served.
  const unsigned short port = passed ? passed->address().port() : settings_.port;
  // One agent per user and port, held until the process ends: a second one names the
  // first and ends before it touches a file.
  AgentLock::Attempt agent = AgentLock::take(agentLockFile(port));
  // Three outcomes: taken by another agent, which ends this one; lock held; or neither, where the
  // agent serves after a warning. A holder of 0 means the pid is not known and is left out.
  // `agent` is local to main, so the lock is held past server.stop().
  if (agent.taken) {
    std::cerr << "Another Harbseal agent" << (agent.holder ? " (pid " + std::to_string(agent.holder) + ")" : "")
              << " already serves port " << port << " for this user (lock file " << agentLockFile(port)
              << "): stop it first, or give this one another port (WebSocketServer.port)" << std::endl;
    return EXIT_SOFTWARE;
  }
  if (!agent.lock)
    logger().warning("Serving without the lock that keeps a second agent of this user off port " +
                     std::to_string(port) + ": " + agent.problem);
  PKCS12Cache::instance().setLifetime(settings_.softTokenCacheLifetime);
  useCardModuleSettings(settings_.card);
  // What a killed earlier run left half done or behind in the folders it writes.
  tidyCertificateFolders(settings_);
  removeStaleTemporaryFiles(userConfigFolder());
  // Wrong PINs counted before a restart still count.
  keepPinAttemptRecord(pinAttemptRecordPath(port), logger());
  // For a passed socket WebSocketServer.address has no effect. This address is used for the bind,
  // its error message and the line that announces the agent.
  Poco::Net::SocketAddress address = passed ? passed->address() : Poco::Net::SocketAddress(settings_.address, port);

  auto policy = std::make_unique<OriginPolicy>(port, settings_.allowedOrigins, defaultOriginApprovalsFile());
  for (const auto& entry : policy->ignoredSettingEntries())
    logger().warning("WebSocketServer.allowedOrigins: \"" + entry + "\" is no origin, ignored");
  if (policy->anyOrigin()) logger().warning("WebSocketServer.allowedOrigins is *: pages of every origin may use the agent");
  // The pointer is empty after the move, so the warnings above must read the policy first. It is
  // installed before server.start() so that the first request already meets it.
  installOriginPolicy(std::move(policy));

  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  // Up to 16 connections are served at once and up to 100 more wait. The server below reads both
  // numbers back from params, so they are set only here.
  params->setMaxQueued(100);
  params->setMaxThreads(16);
  params->setKeepAlive(true);
  // A kept-alive connection holds a serving thread while it waits: a few requests
  // and a short wait each, so idle status-page connections cannot hold them all.
  params->setMaxKeepAliveRequests(kMaxKeepAliveRequests);
  params->setKeepAliveTimeout(Poco::Timespan(kKeepAliveSeconds, 0));

  // Must precede the socket: a default-constructed SecureServerSocket takes its context from
  // SSLManager at once, as does the setTlsContext call for a passed socket.
  initTlsContext(settings_);
  // A passed socket is a plain one: each accepted connection gets TLS there. A socket
  // of our own does not share its port, so a second agent finds the port taken
  // instead of answering every other connection with its own identity.
  Poco::Net::ServerSocket socket;
  if (passed) {
    socket = *passed;
  } else {
    Poco::Net::SecureServerSocket own;
    try {
      // The second argument reuses the address, so a restart is not held up by old connections in
      // TIME_WAIT; the third refuses to share the port.
      own.bind(address, true, false);
    } catch (const Poco::IOException& e) {
      throw Poco::IOException("port " + std::to_string(port) + " of " + address.host().toString() +
                              " is in use (is another agent running?)", e.displayText());
    }
    own.listen(64);
    // POCO sockets are handles to a shared implementation. The listener therefore stays open when
    // `own` goes out of scope, and it still hands out TLS connections through the plain
    // ServerSocket type.
    socket = own;
  }
  // One deadlines object serves both the connection factory and the filter, so they work on the
  // same connections. Request handlers keep a pointer to their settings; settings_ is a member and
  // outlives the server, which is local to main, and must not change while it runs.
  auto deadlines = std::make_shared<ConnectionDeadlines>(settings_.requestDeadline, settings_.quietDeadline, logger());
  ConnectionServer server(new DeadlineConnectionFactory(params, new RequestHandlerFactory(settings_), deadlines), socket,
                          params->getMaxThreads(), params->getMaxQueued());
  server.setConnectionFilter(new LocalUserFilter(new DeadlineFilter(deadlines), logger()));
  if (passed) server.setTlsContext(Poco::Net::SSLManager::instance().defaultServerContext());
  if (idleExit_.count() > 0) {
    // Ends the wait below as a termination signal would; the socket stays open in
    // the service manager, which starts the agent again at the next connection.
    const pthread_t mainThread = pthread_self();
    // The thread is captured outside the callback, where pthread_self would name whichever thread
    // runs it. The signal is aimed at the main thread because that is the one waiting in
    // waitForTerminationRequest.
    server.setIdleLimit(idleExit_, [this, mainThread] {
      logger().information("No connection for " + std::to_string(idleExit_.count()) + " s, exiting");
      // Ending through the signal instead of exiting here lets main go on to stop the server,
      // clear the cache and unload the card module.
      pthread_kill(mainThread, SIGTERM);
    });
  }
  // Everything a request may use is in place by now. Clients that connected since listen() have
  // been waiting in the kernel's queue and are served from here on.
  server.start();
  logger().information("Harbseal listening on port " + std::to_string(port) + " of " + address.host().toString() +
                       (passed ? " (socket passed by the service manager)" : ""));
  waitForTerminationRequest();
  // The server stops first, so that no new request reaches the cache or the card module while they
  // are being taken away.
  server.stop();
  PKCS12Cache::instance().clear();
  unloadCardModule();
  return Application::EXIT_OK;
}

}  // namespace harbseal
