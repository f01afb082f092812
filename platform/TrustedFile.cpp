/*
 * Tells whether a user other than root and the process's own could change a file, judged by owner
 * and write bits. Both checks resolve symbolic links first and examine the real path; they return
 * the first problem found as text, or an empty string. They differ in how far up the folders they
 * look.
 */
#include "platform/TrustedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace harbseal {
namespace {

// realpath allocates its result with malloc when given no buffer, so it must be released with
// free.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Why an owner and mode make a file or folder unsafe; empty when they do not.
std::string ownerAndModeProblem(const struct stat& status, const std::string& what, const std::string& path) {
  // The effective user id counts, since file access is decided by it; root is accepted as owner
  // too.
  const uid_t self = ::geteuid();
  if (status.st_uid != self && status.st_uid != 0)
    return what + " " + path + " belongs to another user (uid " + std::to_string(status.st_uid) + ")";
  if (status.st_mode & S_IWOTH) return what + " " + path + " can be written by every user";
  if (status.st_mode & S_IWGRP) return what + " " + path + " can be written by its group";
  return std::string();
}

std::string resolvedPath(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

// Checks the file and then each folder above it up to the root, since whoever can write to a
// folder can replace what lies in it. For /opt/a/f the loop examines /opt/a, /opt and /.
std::string untrustedPathReason(const std::string& path) {
  const std::string real = resolvedPath(path);
  if (real.empty()) return "file " + path + " cannot be resolved";
  struct stat file {};
  if (::stat(real.c_str(), &file) != 0) return "file " + real + " cannot be examined";
  if (std::string problem = ownerAndModeProblem(file, "file", real); !problem.empty()) return problem;
  std::string folder = real;
  while (folder != "/") {
    const std::string::size_type slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return "folder " + folder + " cannot be examined";
    // In a sticky folder owned by root, such as /tmp with mode 1777, other users cannot rename or
    // delete entries they do not own, so its write bits are passed over and the walk goes on above
    // it.
    const bool rootSticky = dir.st_uid == 0 && (dir.st_mode & S_ISVTX);
    if (rootSticky) continue;
    if (std::string problem = ownerAndModeProblem(dir, "folder", folder); !problem.empty()) return problem;
  }
  return std::string();
}

// Checks only the file and the folder directly holding it, with no exception for sticky folders: a
// file directly in a /tmp of mode 1777 is reported.
std::string untrustedFileReason(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return "file " + path + " cannot be resolved";
  const std::string real(resolved.get());

  struct stat file {};
  if (::stat(real.c_str(), &file) != 0) return "file " + real + " cannot be examined";
  if (std::string problem = ownerAndModeProblem(file, "file", real); !problem.empty()) return problem;

  const std::string::size_type slash = real.rfind('/');
  const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return "folder " + folder + " cannot be examined";
  return ownerAndModeProblem(dir, "folder", folder);
}

}  // namespace harbseal
