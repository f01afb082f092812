#pragma once
#include <Poco/Util/ServerApplication.h>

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

  bool helpRequested_ = false;
};

// The port from the configuration, 9991 when unset, truncated to 16 bits.
unsigned short configuredPort(const Poco::Util::AbstractConfiguration& config);

}  // namespace harbseal
