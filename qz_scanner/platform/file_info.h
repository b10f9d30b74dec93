// File-system information of one path, without following a symbolic link.
//
// The directory walks of the scanners visit links as entries of their own: the size and
// time they report must be the link's, not its target's (std::filesystem only answers for
// the target). Safe to call from any task.
#pragma once

#include <cstdint>
#include <string>

#include "qz_scanner/base/error.h"

namespace platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  std::string Name;         // the path's last element
  int64_t Size = 0;         // as the file system reports it (for a link: its target text's length)
  int64_t ModTimeSec = 0;   // modification time, whole seconds since 1970-01-01 UTC (rounded down)
  FileKind Kind = FileKind::kOther;

  bool IsDir() const { return Kind == FileKind::kDirectory; }
};

// The information of `path` itself (a link is not followed). Fails with
// "lstat <path>: <reason>".
base::Result<FileInfo> Lstat(const std::string& path);

}  // namespace platform
