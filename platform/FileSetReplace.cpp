#include "platform/FileSetReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "platform/AtomicFile.h"

namespace harbseal {
namespace {

namespace fs = std::filesystem;

// The note's name in the folder. Its first line names the process that wrote it
// ("owner PID START", START the process's start time in clock ticks after boot, so that
// a later process with the same id is told apart); then two lines per file: the
// temporary file's name, the target's name (names only: both lie in the note's folder).
constexpr const char kNoteName[] = ".replace-pending";
constexpr const char kOwnerMark[] = "owner ";

// The start time of process `pid` (field 22 of /proc/PID/stat); 0 when it is gone.
unsigned long long processStartTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return 0;
  // The command name in parentheses may hold blanks: the fields after it are counted.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

std::string ownerLine() {
  const long pid = static_cast<long>(::getpid());
  return kOwnerMark + std::to_string(pid) + " " + std::to_string(processStartTime(pid)) + "\n";
}

// True while the process that wrote the note (its owner line) still runs. A note
// without one (written by an older version) counts as its writer's being gone.
bool ownerRuns(const std::string& line) {
  if (line.compare(0, sizeof kOwnerMark - 1, kOwnerMark) != 0) return false;
  std::istringstream fields(line.substr(sizeof kOwnerMark - 1));
  long pid = 0;
  unsigned long long start = 0;
  if (!(fields >> pid >> start) || pid <= 0) return false;
  const unsigned long long now = processStartTime(pid);
  return now != 0 && now == start;
}

// The note's owner line ("" when it has none) and its pairs of names.
struct Note {
  std::string owner;
  std::vector<std::pair<std::string, std::string>> pairs;  // temporary, target
};

std::optional<Note> readNote(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Note note;
  std::string temporary;
  std::string target;
  if (in.peek() == 'o' && std::getline(in, note.owner) && note.owner.compare(0, sizeof kOwnerMark - 1, kOwnerMark) != 0) {
    note.owner.clear();
  }
  while (std::getline(in, temporary)) {
    if (!std::getline(in, target)) break;
    note.pairs.emplace_back(temporary, target);
  }
  return note;
}

std::string folderOf(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

std::string notePath(const std::string& folder) { return folder + "/" + kNoteName; }

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\n') == std::string::npos && name.find('\0') == std::string::npos;
}

// Keeps errno: it tells the caller why the replacement failed.
void removeAll(const std::vector<std::string>& temporaries) {
  const int reason = errno;
  for (const std::string& temporary : temporaries) ::unlink(temporary.c_str());
  errno = reason;
}

}  // namespace

std::string replaceFilesTogether(const std::vector<FileReplacement>& files,
                                 const ReplaceStepObserver& observer) {
  auto reached = [&](const std::string& step) {
    if (observer) observer(step);
  };
  if (files.empty()) return std::string();
  // 1. Every new file completely on disk under a temporary name, beside the file it
  // replaces (through a symbolic link, the file the link leads to).
  std::vector<std::string> temporaries;
  std::vector<std::string> targets;
  for (const FileReplacement& file : files) {
    std::string target;
    std::string temporary = writeReplacement(file.path, file.bytes, 0600, false, target);
    if (!temporary.empty()) {
      temporaries.push_back(temporary);
      targets.push_back(target);
    }
    // The note names files of one folder only.
    if (temporary.empty() || folderOf(target) != folderOf(targets.front()) ||
        !plainName(fs::path(target).filename().string())) {
      removeAll(temporaries);
      return file.path;
    }
    reached("temporary " + fs::path(file.path).filename().string());
  }
  const std::string folder = folderOf(targets.front());
  // 2. The note: from here on the replacement is finished, by this process or the next.
  std::string note = ownerLine();
  for (size_t i = 0; i < files.size(); ++i) {
    note += fs::path(temporaries[i]).filename().string() + "\n" +
            fs::path(targets[i]).filename().string() + "\n";
  }
  if (!writePrivateFileAtomically(notePath(folder), note)) {
    removeAll(temporaries);
    return files.front().path;
  }
  reached("note");
  // 3. The renames. One that fails although its file could be written (the folder
  // changed meanwhile) puts the files renamed before it back from their old bytes.
  std::vector<std::pair<std::string, std::string>> oldBytes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string before;
    std::ifstream in(targets[i], std::ios::binary);
    const bool hadFile = static_cast<bool>(in);
    if (hadFile) before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (::rename(temporaries[i].c_str(), targets[i].c_str()) != 0) {
      const int reason = errno;
      for (const auto& [path, bytes] : oldBytes) writeFileAtomically(path, bytes);
      removeAll(temporaries);
      ::unlink(notePath(folder).c_str());
      syncFolderOf(targets[i]);
      errno = reason;
      return files[i].path;
    }
    if (hadFile) oldBytes.emplace_back(targets[i], std::move(before));
    reached("renamed " + fs::path(files[i].path).filename().string());
  }
  syncFolderOf(targets.front());
  ::unlink(notePath(folder).c_str());
  syncFolderOf(targets.front());
  return std::string();
}

bool hasInterruptedReplacement(const std::string& folder) {
  struct stat status {};
  return ::lstat(notePath(folder).c_str(), &status) == 0;
}

std::vector<std::string> interruptedReplacementFiles(const std::string& folder) {
  std::vector<std::string> files;
  const std::optional<Note> note = readNote(notePath(folder));
  if (!note) return files;
  for (const auto& [temporary, target] : note->pairs) {
    if (plainName(target)) files.push_back(folder + "/" + target);
  }
  return files;
}

std::vector<std::string> finishInterruptedReplacement(const std::string& folder) {
  std::vector<std::string> replaced;
  const std::string path = notePath(folder);
  const std::optional<Note> note = readNote(path);
  // A writer that still runs is still at it (or holds no lock in this folder): its
  // replacement is its own to finish or take back.
  if (!note || ownerRuns(note->owner)) return replaced;
  bool complete = true;
  for (const auto& [temporary, target] : note->pairs) {
    // Only pairs this writer can have made: a temporary name of its own and a plain
    // target name, both in this folder.
    if (!plainName(temporary) || !plainName(target) || !isTemporaryFileName(temporary)) continue;
    const std::string from = folder + "/" + temporary;
    const std::string to = folder + "/" + target;
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) continue;  // renamed before the kill
    if (::rename(from.c_str(), to.c_str()) == 0) {
      replaced.push_back(to);
    } else {
      complete = false;
    }
  }
  syncFolderOf(path);
  // A rename that still fails keeps the note, so a later use tries again.
  if (complete) {
    ::unlink(path.c_str());
    syncFolderOf(path);
  }
  return replaced;
}

}  // namespace harbseal
