#pragma once
// Replaces several files of one folder together: afterwards either every file has its
// new contents or every file still has its old ones, also when the process is killed
// on the way. The new files are first written completely as temporary files beside
// their targets; only when all are on disk does a note in the folder name the pairs,
// and then the temporary files are renamed over their targets one after another. A
// kill between two renames leaves the note behind: the next use of the folder reads
// it and finishes the renames (finishInterruptedReplacement).
#include <functional>
#include <string>
#include <vector>

namespace harbseal {

struct FileReplacement {
  std::string path;   // all in one folder
  std::string bytes;
};

// Called after each step that reaches the disk (each temporary file written, the note
// written, each rename), with the step's name; lets a test stop the process there.
using ReplaceStepObserver = std::function<void(const std::string& step)>;

// Replaces the files, each readable and writable by its owner only. Returns "" on
// success, otherwise the path of the file that could not be written, with errno
// telling why; the old files are then all unchanged and no temporary file or note is
// left. A file the user may
// not write is refused like a direct write would be.
std::string replaceFilesTogether(const std::vector<FileReplacement>& files,
                                 const ReplaceStepObserver& observer = {});

// True when `folder` holds the note of a replacement that was not finished.
bool hasInterruptedReplacement(const std::string& folder);

// The files the note in `folder` names (none without a note): the caller takes their
// change locks (FileChangeLock) before finishInterruptedReplacement.
std::vector<std::string> interruptedReplacementFiles(const std::string& folder);

// Finishes a replacement in `folder` that a killed process left half done: every
// temporary file the note names and that is still there is renamed over its target,
// then the note goes. Returns the paths replaced now. The caller holds the change
// locks of the files the note names, so that no writer is between its steps; a note
// whose writer still runs (its process id and start time) is left alone all the same.
std::vector<std::string> finishInterruptedReplacement(const std::string& folder);

}  // namespace harbseal
