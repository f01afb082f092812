#pragma once
// Where a daemon's log lines go. A daemon has no terminal and the application
// framework points its standard streams at /dev/null; the lines go to a file of the
// user's state folder instead, readable by the user only.
#include <string>

namespace harbseal {

// $XDG_STATE_HOME/harbseal/ when that is set and absolute, else ~/.local/state/harbseal/.
std::string userStateFolder();

// The daemon's log file: harbseal.log in the user's state folder.
std::string daemonLogPath();

// Appends standard output and standard error to the file at `path`, creating it
// (mode 0600) and its missing folders (mode 0700). An existing file is made 0600;
// a path that is no regular file, a symbolic link included, is refused. False when
// the file cannot be used; the streams then stay as they were.
bool sendOutputToFile(const std::string& path);

// Default of "DaemonLog.maxBytes".
constexpr unsigned long long kDefaultDaemonLogBytes = 10ULL * 1024 * 1024;

// Once standard output and error go to `path` (sendOutputToFile), keeps the file
// below about `maxBytes`: when the lines written pass it, the file becomes
// `path` + ".1" (replacing the one before) and a new file takes the streams.
void rotateOutputFileAt(const std::string& path, unsigned long long maxBytes);

}  // namespace harbseal
