#pragma once
// What tells whether a file is still the one seen before: a replaced or rewritten file
// differs in its device, inode, size or modification time.
#include <sys/types.h>

#include <ctime>
#include <string>

namespace harbseal {

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  // The stamp of the file at `path` (links followed); `exists` is false when the file
  // cannot be read.
  static FileStamp of(const std::string& path);
  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

}  // namespace harbseal
