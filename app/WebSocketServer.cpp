#include "app/WebSocketServer.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <unistd.h>

#include <iostream>

#include "app/RequestHandlerFactory.h"
#include "app/TlsContext.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "platform/DaemonLog.h"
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
}

void WebSocketServer::handleOption(const std::string& name, const std::string& value) {
  ServerApplication::handleOption(name, value);
  if (name == "help") {
    helpRequested_ = true;
    stopOptionsProcessing();
  } else if (name == "config") {
    // A lower number is a higher priority than the default files' 0.
    loadConfiguration(value, PRIO_DEFAULT - 10);
  }
}

void WebSocketServer::displayHelp() {
  Poco::Util::HelpFormatter helpFormatter(options());
  helpFormatter.setCommand(commandName());
  helpFormatter.setUsage("OPTIONS");
  helpFormatter.setHeader("A sample HTTP server supporting the WebSocket protocol.");
  helpFormatter.format(std::cout);
}

unsigned short configuredPort(const Poco::Util::AbstractConfiguration& config) {
  return static_cast<unsigned short>(config.getInt("WebSocketServer.port", 9991) & 0xFFFF);
}

int WebSocketServer::main(const std::vector<std::string>&) {
  if (helpRequested_) {
    displayHelp();
    return Application::EXIT_OK;
  }
  unsigned short port = configuredPort(config());
  const int cacheSeconds =
      config().getInt("SoftToken.cacheSeconds", static_cast<int>(PKCS12Cache::kDefaultLifetime.count()));
  PKCS12Cache::instance().setLifetime(std::chrono::seconds(cacheSeconds));

  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxQueued(100);
  params->setMaxThreads(16);
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(10, 0));

  initTlsContext();
  Poco::Net::SecureServerSocket socket(port, 64);
  Poco::Net::HTTPServer server(new RequestHandlerFactory, socket, params);
  server.start();
  logger().information("Harbseal listening on port " + std::to_string(port));
  waitForTerminationRequest();
  server.stop();
  PKCS12Cache::instance().clear();
  return Application::EXIT_OK;
}

}  // namespace harbseal
