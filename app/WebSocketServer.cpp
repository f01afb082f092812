#include "app/WebSocketServer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "app/ConnectionLimits.h"
#include "app/ConnectionServer.h"
#include "app/RequestHandlerFactory.h"
#include "app/TlsContext.h"
#include "keys/card/ModuleSearch.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "platform/DaemonLog.h"
#include "platform/LocalhostIdentity.h"
#include "platform/OriginPolicy.h"
#include "util/CryptoInit.h"
#include "util/Log.h"
#include "util/ServerLog.h"

namespace harbseal {

using Poco::Util::Option;
using Poco::Util::OptionCallback;

WebSocketServer::WebSocketServer() { initCryptoLibrary(); }

WebSocketServer::~WebSocketServer() = default;

void WebSocketServer::initialize(Poco::Util::Application& self) {
  // A daemon's standard streams lead to /dev/null: its log goes to the user's state folder.
  if (config().getBool("application.runAsDaemon", false)) sendOutputToFile(daemonLogPath());
  loadConfiguration();
  ServerApplication::initialize(self);
  // Without logging settings, server events go to standard error one write per line.
  Poco::Util::AbstractConfiguration::Keys loggingKeys;
  config().keys("logging", loggingKeys);
  if (loggingKeys.empty()) Poco::Logger::setChannel("", new LineChannel(STDERR_FILENO));
  char current[256] = "";
  if (!getcwd(current, sizeof current)) current[0] = '\0';
  printLog("Current page =%s", current);
  initCryptoLibrary();
}

void WebSocketServer::uninitialize() { ServerApplication::uninitialize(); }

void WebSocketServer::defineOptions(Poco::Util::OptionSet& options) {
  ServerApplication::defineOptions(options);
  options.addOption(Option("help", "h", "display help information on command line arguments")
                        .required(false)
                        .repeatable(false));
  options.addOption(Option("config", "c", "load configuration from FILE, over the default files")
                        .required(false)
                        .repeatable(true)
                        .argument("FILE"));
  options.addOption(Option("allow-origin", "", "let the pages of ORIGIN (such as https://app.example) use the agent, then exit")
                        .required(false)
                        .repeatable(true)
                        .argument("ORIGIN"));
  options.addOption(Option("revoke-origin", "", "take back the approval of ORIGIN, then exit")
                        .required(false)
                        .repeatable(true)
                        .argument("ORIGIN"));
}

void WebSocketServer::handleOption(const std::string& name, const std::string& value) {
  ServerApplication::handleOption(name, value);
  if (name == "help") {
    helpRequested_ = true;
    stopOptionsProcessing();
  } else if (name == "config") {
    // A lower number is a higher priority than the default files' 0.
    loadConfiguration(value, PRIO_DEFAULT - 10);
  } else if (name == "allow-origin" || name == "revoke-origin") {
    originChanges_.emplace_back(name == "allow-origin", value);
  }
}

void WebSocketServer::displayHelp() {
  Poco::Util::HelpFormatter helpFormatter(options());
  helpFormatter.setCommand(commandName());
  helpFormatter.setUsage("OPTIONS");
  helpFormatter.setHeader("A sample HTTP server supporting the WebSocket protocol.");
  helpFormatter.format(std::cout);
}

int WebSocketServer::changeOriginApprovals() {
  OriginApprovals approvals(defaultOriginApprovalsFile());
  for (const auto& [allow, text] : originChanges_) {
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
        std::cout << *origin << " was not approved" << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return EXIT_CANTCREAT;
    }
  }
  return EXIT_OK;
}

unsigned short configuredPort(const Poco::Util::AbstractConfiguration& config) {
  return static_cast<unsigned short>(config.getInt("WebSocketServer.port", 9991) & 0xFFFF);
}

std::string configuredAddress(const Poco::Util::AbstractConfiguration& config) {
  return config.getString("WebSocketServer.address", "127.0.0.1");
}

std::chrono::milliseconds configuredRequestDeadline(const Poco::Util::AbstractConfiguration& config) {
  const std::string text = config.getString("WebSocketServer.requestDeadline", "10");
  double seconds = 0;
  if (!Poco::NumberParser::tryParseFloat(text, seconds) || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 3600)
    throw std::invalid_argument("WebSocketServer.requestDeadline must be a number of seconds above 0: " + text);
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

Settings readSettings(const Poco::Util::AbstractConfiguration& config) {
  Settings settings;
  settings.port = configuredPort(config);
  settings.address = configuredAddress(config);
  settings.requestDeadline = configuredRequestDeadline(config);
  settings.allowedOrigins = config.getString("WebSocketServer.allowedOrigins", "");
  settings.softTokenCacheLifetime = std::chrono::seconds(
      config.getInt("SoftToken.cacheSeconds", static_cast<int>(settings.softTokenCacheLifetime.count())));
  if (config.hasProperty("HTMLFile.installDir")) settings.pageInstallDir = config.getString("HTMLFile.installDir");
  if (config.hasProperty("CertificateFolders.appData")) {
    settings.applicationDataFolders = config.getString("CertificateFolders.appData");
  }
  settings.card.module = config.getString("Card.module", settings.card.module);
  settings.card.installDir = config.getString("Card.installDir", settings.card.installDir);
  settings.card.companion = config.getString("Card.companion", settings.card.companion);
  settings.localhostIdentity = localhostIdentityFiles(config);
  return settings;
}

int WebSocketServer::main(const std::vector<std::string>&) {
  if (helpRequested_) {
    displayHelp();
    return Application::EXIT_OK;
  }
  if (!originChanges_.empty()) return changeOriginApprovals();

  // A peer that goes away while an answer is written must end that write with an
  // error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  settings_ = readSettings(config());
  const unsigned short port = settings_.port;
  PKCS12Cache::instance().setLifetime(settings_.softTokenCacheLifetime);
  useCardModuleSettings(settings_.card);
  Poco::Net::SocketAddress address(settings_.address, port);

  auto policy = std::make_unique<OriginPolicy>(port, settings_.allowedOrigins, defaultOriginApprovalsFile());
  for (const auto& entry : policy->ignoredSettingEntries())
    logger().warning("WebSocketServer.allowedOrigins: \"" + entry + "\" is no origin, ignored");
  if (policy->anyOrigin()) logger().warning("WebSocketServer.allowedOrigins is *: pages of every origin may use the agent");
  installOriginPolicy(std::move(policy));

  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxQueued(100);
  params->setMaxThreads(16);
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(10, 0));

  initTlsContext(settings_);
  Poco::Net::SecureServerSocket socket(address, 64);
  auto deadlines = std::make_shared<ConnectionDeadlines>(settings_.requestDeadline, logger());
  ConnectionServer server(new DeadlineConnectionFactory(params, new RequestHandlerFactory(settings_), deadlines), socket,
                          params->getMaxThreads(), params->getMaxQueued());
  server.setConnectionFilter(new DeadlineFilter(deadlines));
  server.start();
  logger().information("Harbseal listening on port " + std::to_string(port) + " of " + address.host().toString());
  waitForTerminationRequest();
  server.stop();
  PKCS12Cache::instance().clear();
  return Application::EXIT_OK;
}

}  // namespace harbseal
