#include <Poco/Exception.h>

#include <iostream>

#include "app/WebSocketServer.h"

int main(int argc, char** argv) {
  try {
    harbseal::WebSocketServer app;
    return app.run(argc, argv);
  } catch (const Poco::Exception& e) {
    std::cerr << e.displayText() << std::endl;
    return 70;
  }
}
