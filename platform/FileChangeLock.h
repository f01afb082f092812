#pragma once
// Serialises the changes of one file among the requests of the process and among
// the processes of the user (two agents on the same folders). A request that changes
// a file (a partner store, a user's PKCS#12 file) holds the lock of its path from the
// opening of the file for the change to its save, so that no request's save drops
// what another request changed in between. Between processes the lock is an flock
// on a lock file beside the file (".NAME.lock", kept). Readers take no lock: files
// are replaced atomically, so they see the old or the new file.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace harbseal {

class FileChangeLock {
 public:
  // Blocks until no other holder of the same file's lock is left.
  explicit FileChangeLock(const std::string& path);
  ~FileChangeLock();
  FileChangeLock(const FileChangeLock&) = delete;
  FileChangeLock& operator=(const FileChangeLock&) = delete;

  // The name the lock is kept under: the file name in its folder's canonical path, so
  // that different spellings of one file ("a//b", "a/./b", a linked folder) share it.
  const std::string& key() const { return key_; }
  static std::string keyOf(const std::string& path);

  // How many locks of the file are held or waited for right now (diagnostics, tests).
  static size_t users(const std::string& path);

 private:
  struct Entry;
  static std::map<std::string, std::unique_ptr<Entry>>& registry();

  std::string key_;
  Entry* entry_;
  int lockFile_ = -1;  // held with an flock; -1 when the folder allows none
};

// The lock file of a file's changes between processes: ".NAME.lock" beside it.
std::string changeLockFileOf(const std::string& path);

// Takes the locks of several files, always in the order of their keys, so that two
// requests locking an overlapping set cannot wait for each other. A file named twice
// is locked once.
std::vector<std::unique_ptr<FileChangeLock>> lockFilesForChange(const std::vector<std::string>& paths);

}  // namespace harbseal
