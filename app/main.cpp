#include <Poco/Exception.h>

#include <iostream>
#include <string>

#include "app/WebSocketServer.h"
#include "platform/DaemonLog.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--daemon") std::cout << "Log file: " << harbseal::daemonLogPath() << std::endl;
  try {
    harbseal::WebSocketServer app;
    return app.run(argc, argv);
  } catch (const Poco::Exception& e) {
    std::cerr << e.displayText() << std::endl;
    return 70;
  }
}
