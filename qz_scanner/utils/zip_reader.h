// ZipReader: bounded reading of ZIP archives that come from outside the process
// (downloaded archives, packed Firefox extensions). The one reader of the scanner: the
// downloads scanner copies members out, the Firefox scanner reads a manifest member.
//
// Every archive is treated as hostile. Whatever it declares or holds, reading ends in a
// value or a clear error, and memory stays bounded:
//   - Open reads the central directory once (with libzip's consistency checks between it
//     and the local headers, unless turned off) and lists the members in its order. An
//     archive that fails the checks may instead be opened without them and say so
//     (openInconsistent): other readers may see other members in it, but every member
//     libzip lists is read, duplicate names included.
//   - A member is read up to its declared uncompressed size and never further: data that
//     run past it fail as soon as the first byte beyond arrives (a small archive that
//     inflates to gigabytes costs at most its declared size), data that end before it
//     fail, and the CRC-32 is checked at the end of every read.
//   - Every read takes a cap from the caller; a member declaring more is refused before
//     any byte is read or any memory is reserved, so a size is never an allocation failure.
//   - Only stored and deflated members are read; other methods and encrypted members are
//     refused.
//   - Stored names are never used as paths by the reader. Callers that want to place a
//     member by its name go through ZipEntrySafePath, which refuses names that climb out
//     ("../"), are absolute, or carry a drive letter.
//
// Errors name the archive and the member: "zip <archive>: <member>: <what went wrong>".
//
// A ZipReader belongs to one task at a time (libzip's archive handle is not shared);
// different readers, also of the same file, may be used at the same time.
//
//   auto zip = utils::ZipReader::Open(path);
//   if (!zip) return std::unexpected(zip.error());
//   for (const utils::ZipEntry& e : zip->Entries()) {
//     auto bytes = zip->ReadEntry(e.Index, 1 << 20);       // at most 1 MiB, else an error
//     ...
//     auto st = zip->CopyEntryToFile(e.Index, limit, dest);  // streamed, 64 KiB at a time
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_scanner/base/error.h"

namespace utils {

// One member as the central directory describes it.
struct ZipEntry {
  uint64_t Index = 0;           // position in the central directory, the handle for reading
  std::string Name;             // stored name, "/"-separated (or "\"); UTF-8 (CP437 names are converted, unless rawNames)
  uint64_t Size = 0;            // declared uncompressed size
  uint64_t CompressedSize = 0;  // declared compressed size
  uint16_t Method = 0;          // 0 stored, 8 deflated; any other is refused by the reads
  bool Encrypted = false;       // refused by the reads

  // A directory entry: the stored name ends with "/" or "\" (Windows' own extraction takes
  // both as separators).
  bool IsDirectory() const { return !Name.empty() && (Name.back() == '/' || Name.back() == '\\'); }
};

struct ZipOpenOptions {
  // libzip's stricter checks at open: every local header must agree with the central
  // directory. Turn off only for archives known to be sloppy but harmless.
  bool checkConsistency = true;
  // More members than this is an error: each listed member costs memory.
  uint64_t maxEntries = 1u << 20;
  // Names as the stored bytes, never converted (a name without the UTF-8 flag is otherwise
  // read as CP437 and converted to UTF-8).
  bool rawNames = false;
  // With checkConsistency: an archive that fails the checks is opened once more without
  // them instead of being refused, and Inconsistency() gives what the checks found. Two
  // members of one name are no fault then: both are listed, each under its own index. An
  // archive comment that holds an end of central directory is one (readers that search
  // from the end read the directory it ends, libzip the first one).
  bool openInconsistent = false;
};

class ZipReader {
 public:
  // Receives a member's bytes in order, in pieces of at most 64 KiB. An error from the
  // sink ends the read and is returned unchanged.
  using Sink = std::function<base::Status(std::string_view chunk)>;

  // Opens the archive at `path` read-only and lists its members. Fails with
  // "zip <path>: <reason>" (not an archive, truncated, inconsistent, unreadable).
  static base::Result<ZipReader> Open(const std::string& path, const ZipOpenOptions& options = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::string& Path() const { return path_; }
  // The members in central-directory order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // Opened with openInconsistent: why the consistency checks refused the archive, as
  // "zip <path>: <reason>". Empty when they passed or were not asked for.
  const std::optional<base::Error>& Inconsistency() const { return inconsistency_; }

  // Streams member `index` into `sink`. Refused before reading when the member declares
  // more than `maxSize` bytes, uses another method than stored or deflated, or is
  // encrypted. Fails while reading when the data run past the declared size (at the first
  // byte beyond), end before it, or do not match the CRC-32, or the archive is damaged.
  // The sink has then seen part of the data: it must not be trusted.
  base::Status ReadEntryTo(uint64_t index, uint64_t maxSize, const Sink& sink);

  // The whole member in memory: at most its declared size (itself at most `maxSize`) is
  // ever reserved. The same checks as ReadEntryTo.
  base::Result<std::string> ReadEntry(uint64_t index, uint64_t maxSize);

  // Streams member `index` into `destination` (created or truncated). The same checks as
  // ReadEntryTo; write failures give "write <destination>: <reason>". After a failure the
  // destination is removed.
  base::Status CopyEntryToFile(uint64_t index, uint64_t maxSize, const std::string& destination);

 private:
  struct Handle;
  ZipReader(std::string path, std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries);

  base::Error memberError(const ZipEntry& entry, std::string_view what) const;

  std::string path_;
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
  std::optional<base::Error> inconsistency_;
};

// The last element of a stored name, elements being separated by "/" or "\" as Windows'
// own extraction takes them ("" for a name that ends with either).
std::string ZipEntryBaseName(std::string_view storedName);

// A stored name as a relative path that stays below wherever it is placed: elements split
// at "/" and "\", empty and "." elements dropped, joined with "/". Fails with
// "zip entry name <name> is unsafe: <why>" when it is empty, absolute, starts with a
// drive letter, holds a ".." element or a NUL byte.
base::Result<std::string> ZipEntrySafePath(std::string_view storedName);

}  // namespace utils
