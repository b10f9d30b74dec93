// Creation of the run's private directories and files: readable by their owner only,
// whatever the process's file-creation mask, and created under their final name in one
// step that fails rather than open or replace what is already there.
//
// - Linux: a directory of mode 0700 (mkdir, then chmod, so that no umask can take bits
//   away); a file of mode 0600 opened with O_CREAT|O_EXCL|O_NOFOLLOW (an existing name,
//   a dangling link included, is a clash).
// - Windows: a protected DACL (nothing inherited from the parent) with one entry, full
//   access for the user the process runs as; a directory's entry is inherited by what is
//   created inside it. Files are created with CREATE_NEW.
//
// Safe to call from any task.
#pragma once

#include <string>

#include "qz_scanner/base/error.h"

namespace platform {

// Creates the directory `path`. True when it was created, false when the name exists
// already (nothing changed); an error for any other failure ("mkdir <path>: <reason>").
base::Result<bool> CreatePrivateDirectory(const std::string& path);

// Creates the empty file `path` and closes it. True when it was created, false when the
// name exists already (nothing changed); an error for any other failure
// ("open <path>: <reason>").
base::Result<bool> CreateExclusiveFile(const std::string& path);

}  // namespace platform
