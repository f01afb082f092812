// The floor of one request in bench/run.sh: the service's own work for one request,
// run in this process without the server - the request text parsed and the route's
// handler run (the request's token, certificates, the cryptographic work, the answer
// built) - with the same
// configuration the server reads. No TLS, no HTTP, no WebSocket, no thread hand-over:
// what is left of a request when the transport costs nothing. The first request
// warms what the server also keeps between requests (the key cache, the XML toolkit);
// the figure is the mean of the following ones.
//
//   harbseal_request_floor --config FILE --path /ws/sign --body JSON [--requests 200]
// Prints one line: requests=N ms_per_request=X (or the failing answer, exit 1).
#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/Util/Application.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/RouteTable.h"
#include "app/WebSocketServer.h"
#include "keys/card/ModuleSearch.h"
#include "keys/pkcs12/PKCS12Cache.h"
#include "protocol/Request.h"
#include "protocol/ServiceCall.h"
#include "util/Log.h"

namespace {

class FloorApplication : public Poco::Util::Application {
 public:
  std::string configFile, path, body;
  int requests = 200;

 protected:
  void defineOptions(Poco::Util::OptionSet&) override {}

  int main(const std::vector<std::string>&) override {
    loadConfiguration(configFile);
    const harbseal::Settings settings = harbseal::readSettings(config());
    harbseal::PKCS12Cache::instance().setLifetime(settings.softTokenCacheLifetime);
    harbseal::useCardModuleSettings(settings.card);
    const harbseal::Route* route = harbseal::findRoute(path);
    if (!route || !route->handler) {
      std::fprintf(stderr, "no service at %s\n", path.c_str());
      return 2;
    }
    Poco::Logger& log = Poco::Logger::get("floor");
    log.setChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));

    std::string answer;
    auto once = [&]() {
      harbseal::Request request;
      request.settings = &settings;
      request.text = body;
      request.parseRequest(request.text);
      harbseal::applyRouteFlag(*route, request);
      harbseal::Exchange exchange{request, log, [&answer](const std::string& text) { answer = text; }, *route};
      route->handler(exchange);
      return answer.find("\"success\":true") != std::string::npos;
    };
    if (!once()) {
      std::fprintf(stderr, "the request failed: %s\n", answer.substr(0, 400).c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      if (!once()) {
        std::fprintf(stderr, "the request failed: %s\n", answer.substr(0, 400).c_str());
        return 1;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "requests=%d ms_per_request=%.3f\n", requests, ms / requests);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  FloorApplication app;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--config") app.configFile = value;
    else if (key == "--path") app.path = value;
    else if (key == "--body") app.body = value;
    else if (key == "--requests") app.requests = std::atoi(value.c_str());
  }
  if (app.configFile.empty() || app.path.empty() || app.requests <= 0) {
    std::fprintf(stderr, "usage: %s --config FILE --path /ws/... --body JSON [--requests N]\n", argv[0]);
    return 2;
  }
  // The services' trace lines on standard output would be part of the timing.
  if (!std::freopen("/dev/null", "w", stdout)) return 2;
  try {
    app.init(1, argv);
    return app.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
