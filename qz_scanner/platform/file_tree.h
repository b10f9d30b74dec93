// The file system's own answers for a removal that must stay where it is sent: the listing
// of a directory with names as the system holds them, where a directory really lies, how
// the system compares names, and the removal of a whole tree that never follows a link.
//
// A link (on Windows any reparse point: a symbolic link or a junction) is removed as
// itself and never entered, whatever it points to. Safe to call from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qz_scanner/base/error.h"

namespace platform {

// One name in a directory listing.
struct DirName {
  std::string Name;  // UTF-8; an unconvertible part (an unpaired surrogate, an invalid UTF-8 byte) shown as U+FFFD
  bool Exact = true;  // false when Name is such a display name: it would not open the entry
};

// The names in `dir` (without "." and ".."), in the system's order. Fails with
// "open <dir>: <reason>" or "readdir <dir>: <reason>".
base::Result<std::vector<DirName>> ListDirectory(const std::string& dir);

// The absolute path of the existing directory `dir` as the file system resolves it: every
// link and ".." in it resolved (Linux: realpath; Windows: GetFinalPathNameByHandleW of a
// handle to it, without the "\\?\" prefix). Fails with "resolve <dir>: <reason>"; the
// reason of a missing directory is NotFound in `missing` when given.
base::Result<std::string> ResolveDirectory(const std::string& dir, bool* missing = nullptr);

// Whether two path elements name the same entry of one directory, compared as the file
// system compares names: byte for byte on Linux, case-insensitively on Windows.
bool SameName(std::string_view a, std::string_view b);

// Removes `path` and everything below it; a missing path is success. A link, at `path` or
// anywhere below it, is removed itself. On Windows every entry is checked by a handle to
// it before it is removed or entered: one whose handle names another place (a link the
// system does not show as one) is left in place and the removal fails. Fails with
// "remove <entry>: <reason>" for the first entry that could not be removed, after going on
// with the others.
base::Status RemoveTree(const std::string& path);

}  // namespace platform
