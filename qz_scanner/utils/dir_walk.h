// The one directory walk: the downloads, Firefox and ZIP archive walks all go through it.
//
// Depth first, a directory before its contents, the names within a directory in ascending
// byte order; a subdirectory's contents come at the place of its name. A link is an entry
// of its own, examined without being followed and never descended into, whatever it points
// to. Errors are per entry: an entry that cannot be examined, or a directory that cannot be
// listed, is visited once with the error, and the visit decides whether the walk goes on.
// Runs on the calling task; the walk keeps no state between calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qz_scanner/platform/file_info.h"
#include "qz_scanner/base/error.h"

namespace utils {

// One walked entry.
struct WalkEntry {
  std::string Path;          // the root, or its directory's path with the entry's name appended
  std::string RelativePath;  // the names from below the root down to the entry, joined with "/"; "" for the root
  platform::FileInfo Info;   // the entry itself (platform::Lstat); only its Name when the lstat failed
};

// Called once for every entry, with the walk's error for it:
//   - the entry could not be examined: "lstat <path>: <reason>", and Info holds only its Name;
//   - a directory could not be listed: "open <dir>: <reason>" or "readdir <dir>: <reason>",
//     and its contents are not walked.
// An error the visit returns ends the whole walk and is the walk's result.
using WalkVisit = std::function<base::Status(const WalkEntry& entry, const base::Status& walkError)>;

// Told of an entry whose name cannot be converted (an unpaired surrogate in a Windows
// name, an invalid UTF-8 byte in a Linux one): the replaced name would not open it, so the
// walk skips it and goes on. The error reads "The name of [<path>] cannot be read: the
// entry is skipped", the path shown with U+FFFD in place of what could not be converted.
using WalkSkip = std::function<void(const base::Error& unreadable)>;

// Walks `root` and everything below it. An unreadable name goes to `skipped`, or is logged
// as a warning when none is given.
base::Status WalkTree(const std::string& root, const WalkVisit& visit, const WalkSkip& skipped = {});

// The scanners' answer to the walk's error for an entry: logged (warning) as "Error while
// visiting dirs: <error>" and returned, which ends the walk. Success when there is none.
base::Status EndWalkOnError(const base::Status& walkError);

// The names in a directory in ascending byte order, those that cannot be converted left
// out. Fails with "open <dir>: <reason>" or
// "readdir <dir>: <reason>".
base::Result<std::vector<std::string>> ListDirNames(const std::string& dir);

}  // namespace utils
