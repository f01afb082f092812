#pragma once
// One serving agent per user and port. The agent that serves a port holds, for its
// whole life, an flock on the lock file of that port and has written its process id
// into it. A second agent of the user finds the lock taken and names the first one's
// process id instead of starting. The kernel drops the lock when its holder ends in
// any way (kill -9 included), so the file of an agent that died blocks nothing: the
// next agent takes the lock and writes its own id. An agent that stops cleanly
// removes its file.
#include <memory>
#include <string>

namespace harbseal {

// The folder of the lock files: "harbseal/" in $XDG_RUNTIME_DIR when that is set and
// absolute (the user's own runtime folder, mode 0700, emptied at logout), else the
// user's configuration folder ($XDG_CONFIG_HOME/harbseal/ or ~/.config/harbseal/),
// which belongs to the user alone as well.
std::string agentLockFolder();

// The lock file of the agent serving `port`: "agent-PORT.pid" in that folder.
std::string agentLockFile(unsigned short port);

class AgentLock {
 public:
  struct Attempt {
    std::unique_ptr<AgentLock> lock;  // set when this process holds the lock now
    long holder = 0;                  // another agent holds it: its process id (0: not written yet)
    bool taken = false;               // another process holds the lock
    std::string problem;              // no lock could be made at all (a folder not writable)
  };

  // Takes the lock of `path` without waiting and writes this process's id into its
  // file. The folder is made (0700) when it is missing.
  static Attempt take(const std::string& path);

  // Removes the file (no agent serves the port any more) and drops the lock.
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  AgentLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace harbseal
