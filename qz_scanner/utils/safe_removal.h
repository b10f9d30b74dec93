// Questions put to the file system about a path, and the removal they guard: whether a
// path can be examined, where a removal of it would act, and the removal of a whole tree.
// The extension cleanups remove what ConfinedPath returns, nothing else. Safe to call from
// any task.
#pragma once

#include <string>
#include <vector>

#include "qz_scanner/base/error.h"

namespace utils {

// True when the path's file-system information (links followed) can be read.
bool IsValidFilePath(const std::string& path);

// Where a removal of `path` acts, for a cleanup that must stay inside `roots`: `path` made
// absolute, with every link and ".." in the directories that hold it resolved by the file
// system (platform::ResolveDirectory); its last element is kept as it is (a removal takes a
// link there as the link, never its target). Fails unless that lies strictly below one of
// `roots` (each resolved the same way, a missing part taken as written), the names compared
// as the file system compares them (case-insensitively on Windows), with "it resolves to
// <where>" or the reason it could not be resolved. Refused outright: an element Windows
// would rewrite or take for something else (one ending in a dot or a space, as "..." does,
// one holding ':', a device name such as CON, NUL, COM1 or LPT1.txt) and a last "." or "..".
// Remove what this returns, not `path`: then a link inside a root that points out of it
// cannot carry the removal outside.
base::Result<std::string> ConfinedPath(const std::string& path, const std::vector<std::string>& roots);

// Removes `path` and everything below it (platform::RemoveTree); a missing path is success.
// Links inside the tree are removed themselves, never followed. Failures are logged and
// returned.
base::Status DeleteDirectory(const std::string& path);

}  // namespace utils
