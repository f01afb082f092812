#pragma once
#include <Poco/Util/ServerApplication.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Settings.h"

namespace harbseal {

// The application: reads its port, builds the TLS context, serves HTTPS and secure
// WebSockets until it is told to stop.
class WebSocketServer : public Poco::Util::ServerApplication {
 public:
  WebSocketServer();
  ~WebSocketServer() override;

 protected:
  void initialize(Poco::Util::Application& self) override;
  void uninitialize() override;
  void defineOptions(Poco::Util::OptionSet& options) override;
  void handleOption(const std::string& name, const std::string& value) override;
  int main(const std::vector<std::string>& args) override;

 private:
  void displayHelp();
  int changeOriginApprovals();

  bool helpRequested_ = false;
  // "install-trust", "remove-trust" or "doctor": run that instead of serving.
  std::string command_;
  // --idle-exit: zero when not given.
  std::chrono::seconds idleExit_{0};
  // The settings files read, lowest priority first (--config's last).
  std::vector<std::string> settingsFiles_;
  std::vector<std::string> skippedSettingsFiles_;  // "PATH: reason"
  Settings settings_;
  // Approvals asked for on the command line: (true = allow, false = revoke, origin).
  std::vector<std::pair<bool, std::string>> originChanges_;
  // The file of --import-cert; empty when not asked.
  std::string importCertFile_;
  // A command of its own (--doctor, the trust and approval commands, --import-cert)
  // runs instead of the agent.
  bool runsCommand() const { return !command_.empty() || !originChanges_.empty() || !importCertFile_.empty(); }
};

// The port from the configuration, 9991 when unset, truncated to 16 bits.
unsigned short configuredPort(const Poco::Util::AbstractConfiguration& config);

// The address the server listens on: "WebSocketServer.address", 127.0.0.1 when unset.
std::string configuredAddress(const Poco::Util::AbstractConfiguration& config);

// The time a connection has from its first byte to its request:
// "WebSocketServer.requestDeadline" in seconds (decimals allowed), 10 when unset.
// Throws for a value that is not a positive number.
std::chrono::milliseconds configuredRequestDeadline(const Poco::Util::AbstractConfiguration& config);
// The time a connection may send nothing, before its TLS handshake and before its
// request (a browser asking its user first): "WebSocketServer.quietDeadline" in
// seconds, 300 when unset; the same values as above.
std::chrono::milliseconds configuredQuietDeadline(const Poco::Util::AbstractConfiguration& config);

// "CertificateFolders.appData": the application-data folders separated by ';'; none when unset.
std::optional<std::string> configuredApplicationDataFolders(const Poco::Util::AbstractConfiguration& config);

// Where the card module is loaded from: "Card.module", "Card.installDir", "Card.companion".
CardModuleSettings readCardModuleSettings(const Poco::Util::AbstractConfiguration& config);
// "Pin.prompt" (empty, always, never), "Pin.program", "Pin.timeout" (seconds); a bad
// value throws std::invalid_argument.
PinDialogSettings readPinDialogSettings(const Poco::Util::AbstractConfiguration& config);

// "Signature.level" (plain, B-B, B-T), "Timestamp.url" (http, https), "Timestamp.trust" (a
// PEM file, read here), "Timestamp.policy" (required, optional); B-T needs the address
// and the roots. A bad value throws std::invalid_argument.
SignatureSettings readSignatureSettings(const Poco::Util::AbstractConfiguration& config);

// Every setting the program reads from its configuration, read once. Throws for a
// value that cannot be used (see above).
Settings readSettings(const Poco::Util::AbstractConfiguration& config);

}  // namespace harbseal
