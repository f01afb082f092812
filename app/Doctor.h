#pragma once
// --doctor: one line per thing the agent needs, each with how to fix it when it is
// wrong: settings files, TLS identity, browser trust, the port, approved origins,
// pcscd, card readers, the card module, and the browsers' local-network permission.
#include <Poco/Util/AbstractConfiguration.h>

#include <ostream>
#include <string>
#include <vector>

namespace harbseal {

// The program holding a listening TCP port on this machine, as far as /proc shows it.
struct PortHolder {
  struct Process {
    long pid;
    std::string name;  // the command name (at most 15 characters)
  };
  bool listening = false;
  long uid = -1;                    // the socket's owner
  std::vector<Process> processes;   // those holding it that /proc shows this user
};

// Looks up a listening socket on `port` in /proc/net/tcp and tcp6, and the process
// that holds it among those /proc lets this user see.
PortHolder portHolder(unsigned short port);

// Writes the report; returns 0 when nothing needs fixing, else 1. `skippedSettings`:
// the settings files passed over, each "PATH: reason".
int runDoctor(const Poco::Util::AbstractConfiguration& config, const std::vector<std::string>& settingsFiles,
              const std::vector<std::string>& skippedSettings, std::ostream& out);

}  // namespace harbseal
