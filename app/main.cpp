#include <Poco/Exception.h>

#include <malloc.h>

#include <iostream>
#include <string>

#include "app/WebSocketServer.h"
#include "platform/DaemonLog.h"

int main(int argc, char** argv) {
  // One malloc arena for every thread, set before the first thread starts. glibc's
  // default gives each serving thread an arena of its own as they meet (up to eight
  // per core), and each keeps its freed memory: under steady load the resident size
  // grew from 25 to 34 MB with 16 arenas. With one arena it stays flat at about 29 MiB,
  // at the same throughput (bench/run_memory_bench.sh, docs/performance.md).
  mallopt(M_ARENA_MAX, 1);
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
