#pragma once
// The wrong PINs counted against each key, kept in the user's state folder so that a
// restart (a crash, kill -9, Restart=on-failure) does not hand out fresh attempts.
#include <Poco/Logger.h>

#include <string>

namespace harbseal {

// The record of the agent on `port`: pin-attempts-PORT in the user's state folder.
std::string pinAttemptRecordPath(unsigned short port);

// Takes up the record at `path` into the per-key PIN throttle and has every change
// of it written back there (0600, replaced whole). A record that cannot be written is
// logged; the counts still hold in memory.
void keepPinAttemptRecord(const std::string& path, Poco::Logger& log);

}  // namespace harbseal
