// The ZIP archives the scanner makes of a directory (an extension's files), for upload as a
// sample. Safe to call from several tasks at once. The destination is a work file
// (work_files.h) whose handle holds the run's file work while the archive is written.
#pragma once

#include <string>

#include "qz_scanner/utils/digests.h"
#include "qz_scanner/base/error.h"

namespace utils {

// A ZIP archive of the files below `source`, walked as WalkTree walks (dir_walk.h), with the
// fixed layout the backend's sample handling expects: deflate level 5, flag bit 3 with data
// descriptors, times 0, versions 20, no extra fields. The same tree always yields the same
// bytes.
//   - Entry names are the paths relative to `source` with "/" separators, UTF-8 bytes,
//     ordered by bytes within each directory; directories add no entries of their own.
//   - Only regular files are archived. A link is never read through nor descended into
//     (its target may lie outside the tree, or up it): a link of any kind, like anything
//     else that is not a regular file or a directory, ends the archive with an error
//     naming it. An entry that vanishes between the listing and its inspection is skipped.
//   - An archive that would need ZIP64 (an entry or the archive of 4 GiB or more, more
//     than 65535 entries) is refused with an error.
//   - `destination` is created (or truncated) first; a source that is not a directory
//     gives "ZipArchiveDirectory expects a directory as source". Every write is checked,
//     the close too; after any failure the destination is removed, so that a part is
//     never taken for a whole archive.
//   - The members are compressed side by side on the workers of the process's compression
//     pool (one per core) and written in walk order: the bytes are those of compressing
//     them one after the other. A fixed number of members is in flight, each holding back
//     a bounded part of its output, so memory does not grow with the members' sizes.
base::Status ZipArchiveDirectory(const std::string& source, const std::string& destination);

// ZipArchiveDirectory, and the digests of the archive taken from its bytes as they are
// written: what GetFileHashes of the finished file gives, without reading it again.
base::Result<FileHashes> ZipArchiveDirectoryHashed(const std::string& source, const std::string& destination);

}  // namespace utils
