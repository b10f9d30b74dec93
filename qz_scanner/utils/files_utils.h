// File utilities shared by the scanners, the sample upload, the external scanner and the
// controller: content hashes, temporary directories and files, deletion, gzip of one
// file and ZIP archiving of a directory. All are safe to call from several tasks at once;
// they share no state but the file-work gate (file_work.h): once the run has stopped its
// file work, CreateTempFileWithExt, CompressFileGzip and ZipArchiveDirectory refuse with
// "File work refused: the scan has stopped", and each holds the gate while it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz_scanner/utils/error.h"
#include "qz_scanner/utils/record.h"

// The digest library's context, declared here so that callers need none of its headers.
struct evp_md_ctx_st;

namespace utils {

// The identity of a candidate file: lower-case hexadecimal digests of its content. All
// three empty stands for a file that could not be read.
struct FileHashes {
  std::string MD5;
  std::string SHA1;
  std::string SHA256;

  bool operator==(const FileHashes&) const = default;

  static constexpr std::string_view kTypeName = "utils.FileHashes";
  static constexpr auto kFields = std::make_tuple(Field("MD5", &FileHashes::MD5), Field("SHA1", &FileHashes::SHA1),
                                                  Field("SHA256", &FileHashes::SHA256));
};

// Digests of a file's content, computed in one streaming pass (memory does not grow with
// the file's size); from 4 MiB on, MD5 runs on the calling thread and SHA-1 and SHA-256 on
// a helper thread over the same read buffers. An unreadable file gives the all-empty FileHashes; nothing is reported.
// Only regular files are read, and a link is not read through: a link, directory, FIFO or
// device is unreadable.
FileHashes GetFileHashes(const std::string& path);

// Digests of bytes already in memory; empty input gives the digests of the empty string.
FileHashes GetFileHashesFromContent(std::string_view content);

// The three digests of one stream of bytes handed over in pieces, for content that passes
// through on its way elsewhere (an archive member being copied): hashed as it goes, never
// held or read twice. `Final` gives the digests once; a failure of the digest library
// anywhere, or a second call, gives the all-empty FileHashes.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void Update(std::string_view bytes);
  FileHashes Final();

 private:
  evp_md_ctx_st* ctx_[3] = {nullptr, nullptr, nullptr};
  bool ok_ = true;
  bool finished_ = false;
};

// Hashes `path` as GetFileHashes does, on the workers of one queue shared by the whole
// process, and hands the digests to `done` there. Each worker keeps several queued files
// open at once and, where the processor can, runs their MD5s side by side (Md5BlocksLanes):
// MD5 dominates the cost of the three digests, and one file alone leaves most of a core
// idle. A large file that is its worker's only one while nothing waits is hashed on two
// threads as GetFileHashes hashes it. Memory stays flat: each open file has one read
// buffer. The queue and its workers
// live until the process ends (a `done` may run after its caller's phase has timed out).
void HashFileQueued(std::string path, std::function<void(FileHashes)> done);

// True when the path's file-system information (links followed) can be read.
bool IsValidFilePath(const std::string& path);

// A new directory inside `parent` (the system temporary directory when empty) named
// `prefix` and nine random decimal digits (zero-padded), readable by its owner only
// (mode 0700 whatever the umask; an owner-only DACL on Windows); a name already taken is
// drawn again, up to 10000 times. Fails with "Error while creating temp dir: %s".
Result<std::string> CreateTempWorkingDir(const std::string& parent, const std::string& prefix);

// A new empty file inside `dir` (the system temporary directory when empty) named nine
// random decimal digits followed by `ext` (with its dot), readable by its owner only
// (mode 0600 whatever the umask; an owner-only DACL on Windows). The final name itself is
// created exclusively (O_CREAT|O_EXCL; CREATE_NEW on Windows): a name that exists, whoever
// made it, is never opened or replaced but drawn again, up to 10000 times. The
// platform's error is returned as it is.
Result<std::string> CreateTempFileWithExt(const std::string& dir, const std::string& ext);

// Tests only: the nine digits of the temporary names above come from `source` (nullptr:
// random again).
void SetTempNameSourceForTesting(std::function<std::string()> source);

// Removes `path` and everything below it; a missing path is success. Links inside the
// tree are removed themselves, never followed. Failures are logged and returned.
Status DeleteDirectory(const std::string& path);

// Where a removal of `path` acts, for a cleanup that must stay inside `roots`: `path` made
// absolute, with every link and ".." in the directories that hold it resolved as the file
// system resolves them; its last element is kept as it is (a removal takes a link there
// as the link, never its target). Fails unless that lies strictly below one of `roots`
// (each resolved the same way, a missing part taken as written), with "it resolves to
// <where>" or the reason it could not be resolved. Remove what this returns, not `path`:
// then a link inside a root that points out of it cannot carry the removal outside.
Result<std::string> ConfinedPath(const std::string& path, const std::vector<std::string>& roots);

// One gzip stream of `source` into `destination` (created or truncated) at level 9 with
// the fixed header 1f 8b 08 00 00000000 02 ff (no name, time 0, OS unknown), streamed.
// Both paths must be absolute, else "The source [%s] and destination [%s] must be
// absolute paths" before anything is touched. The source must be a regular file itself:
// a link is refused, never read through. Every write is checked, the finishing of the
// stream, the trailer and the close too (a full disk shows there); any failure is logged
// and returned, and the partial destination is removed.
//
// The source is read in chunks of kGzipChunkSize bytes, compressed side by side on the
// process's compression pool (each chunk primed with the 32 KiB before it and ended with
// a sync flush, so that the chunks form one deflate stream) and written in order: a fixed
// number of chunks is in flight in the whole process, so memory does not grow with the
// file's size nor with the number of samples compressed at once.
inline constexpr size_t kGzipChunkSize = 256 * 1024;
Status CompressFileGzip(const std::string& source, const std::string& destination);

// A ZIP archive of the files below `source`, walked depth-first in lexical order, with the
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
Status ZipArchiveDirectory(const std::string& source, const std::string& destination);

// ZipArchiveDirectory, and the digests of the archive taken from its bytes as they are
// written: what GetFileHashes of the finished file gives, without reading it again.
Result<FileHashes> ZipArchiveDirectoryHashed(const std::string& source, const std::string& destination);

}  // namespace utils
