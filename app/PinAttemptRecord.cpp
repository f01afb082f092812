/*
 * Carries the wrong-PIN counts over a restart in a file named after the port, so that agents on
 * different ports keep separate records.
 */
#include "app/PinAttemptRecord.h"

#include <fstream>
#include <iterator>

#include "keys/guard/PinThrottle.h"
#include "platform/AtomicFile.h"
#include "platform/DaemonLog.h"

namespace harbseal {

std::string pinAttemptRecordPath(unsigned short port) {
  return userStateFolder() + "pin-attempts-" + std::to_string(port);
}

void keepPinAttemptRecord(const std::string& path, Poco::Logger& log) {
  std::ifstream file(path, std::ios::binary);
  // Without a file nothing is restored; an existing one is taken up before the callback that
  // overwrites it is set.
  if (file) {
    const std::string record((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    keyPinThrottle().restore(record);
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  // The paths are copied because the callback runs after this function has returned; `log` is held
  // by reference and must outlive it.
  keyPinThrottle().keepRecord([path, folder, &log](const std::string& record) {
    // Called as an attempt ends: nothing may escape from here.
    try {
      if (makePrivateFolders(folder) && writePrivateFileAtomically(path, record)) return;
      log.warning("The wrong PINs on record cannot be saved to " + path + ": a restart would forget them");
    } catch (...) {
    }
  });
}

}  // namespace harbseal
