/*
 * Reduces a file to the stat fields that betray a change, and compares two such stamps field by
 * field.
 */
#include "platform/FileStamp.h"

#include <sys/stat.h>

namespace harbseal {

FileStamp FileStamp::of(const std::string& path) {
  FileStamp stamp;
  struct stat status {};
  // A failed stat leaves every field at its default, so two stamps of a missing file are equal.
  if (::stat(path.c_str(), &status) != 0) return stamp;
  stamp.exists = true;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  return stamp;
}

bool FileStamp::operator==(const FileStamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

}  // namespace harbseal
