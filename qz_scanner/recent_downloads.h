// RecentDownloadScanner: discovery of the "RECENT_DOWNLOADS" scanner.
//
// Walks the configured download directories with utils::WalkTree (depth first, a directory
// before its contents, names in byte order, links visited as entries and never followed), admits the
// entries that ShouldScanFile accepts, and makes one result per Windows executable (".exe")
// and one per admitted member of a ZIP archive (".zip"; archives inside archives are not
// opened). Every result is handed over to classification (handOverResult), in walk order.
// Nothing is ever removed: cleanup is the base's, which only reports infected results.
//
// Reading and hashing. Only regular files found in the walk are read: a link (x.exe
// pointing anywhere) is reported as what it is and never read through. Files are hashed
// by streaming, whatever their size. A member of an archive is streamed into a copy inside
// TempDir (named by CreateTempFileWithExt, never by the stored name) and hashed as it is
// copied; it is read at most up to its declared size, and its CRC-32 is checked.
//
// Archives are read as other tools read them: a member's base name is its last element
// after "/" or "\", directory entries and empty base names are never members, duplicate
// names are all read, and an archive that libzip's consistency checks refuse (trailing
// data, a second directory, a streamed archive) is read without them. An archive that
// cannot be read whole becomes a result itself, classified as an executable is (its own
// hashes, size and age, the archive as the sample), beside every member that could be read:
// when it cannot be opened, when an admitted member cannot be read (damaged data, a wrong
// size or checksum, an unsupported method, encryption, a size past the limit) or when the
// consistency checks refuse it (other readers may see other members). One "SCANNER_ERROR"
// per such archive names it and what could not be read. So the backend sees either every
// admitted member or the archive itself. An archive that reads whole and passes the checks
// yields its members only, as it always did.
//
// A candidate (an admitted .exe or .zip that is no directory) that yields no result at all
// is reported as "SCANNER_ERROR" ("Error while processing <path>: <why>"), not only logged.
//
// The copies share one budget for the scan: kCopyBudget (or what setCopyBudget gives), and
// never more than half of the free space that the volume of TempDir had when the first
// copy was asked for. A member whose declared size no longer fits is still hashed and
// classified, without a copy (an empty UploadableFilePath, as when none can be made).
//
// Tasks. startScan runs on its phase's task and returns once every result has been handed
// over. Reading and hashing run on the hashing pool and the hash queue (executors.h), up
// to a thousand files ahead of the walk, so that the cores hash different files at the
// same time and a large file does not idle the others. The walk, the admission of entries
// and the hand-over of results stay on the calling task, in walk order. Memory is bounded by the number of files in flight, never by their size.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz_scanner/platform/file_info.h"
#include "qz_scanner/scanner_base.h"

namespace qz_scanner {

// What one walked file yields: its results, and what of it could not be read although
// results came from it (reported as "SCANNER_ERROR" beside them).
struct FileResults {
  std::vector<SharedResult> results;
  std::optional<base::Error> unread;
};

class RecentDownloadScanner : public MalwareScannerBase {
 public:
  explicit RecentDownloadScanner(config::ScannerConfigBase cfg);
  ~RecentDownloadScanner() override;

  void startScan() override;

  // ---- The discovery, step by step (tests call the steps directly) ----

  // Walks every scan directory in turn; a walk that ends with an error is logged and the
  // next directory follows.
  void findAndProcessFiles();

  // The visit of one walked entry. A walk error for it is logged and returned, which ends
  // the walk of its scan directory; otherwise no error: the entry is examined when
  // ShouldScanFile admits it and its results are handed over. Outside findAndProcessFiles
  // the entry is processed and handed over before the call returns.
  base::Status processAndReport(const std::string& path, const platform::FileInfo& info,
                                const base::Status& walkError);

  // Chooses the handler by the path's extension in lower case: ".exe" or ".zip"; any other
  // fails with "Unknown file type encountered".
  // An error means the file yields no result at all.
  base::Result<FileResults> processFile(const std::string& path, const platform::FileInfo& info);
  base::Result<FileResults> processExeFile(const std::string& path, const platform::FileInfo& info);
  base::Result<FileResults> processZipFile(const std::string& path);
  // The result of an executable from its digests (all empty: why it could not be read).
  base::Result<FileResults> exeResult(const std::string& path, const platform::FileInfo& info,
                                      const utils::FileHashes& hashes);

  // The scanner's "SCANNER_ERROR" reports go to `sink` (after their log line) instead of
  // the report queue. Set before startScan.
  void setErrorSinkForTesting(std::function<void(const base::Error&)> sink) { errorSink_ = std::move(sink); }

  // The total of the archive members' copies, unless set otherwise before the scan (tests
  // set it small). Half of TempDir's free space bounds it as well.
  void setCopyBudget(uint64_t bytes);

  // The largest member copied when MaxFileSize sets no limit (0): beyond it a member is a
  // read failure. No executable worth classifying is this large; a bomb is.
  static constexpr uint64_t kMaxMemberSize = uint64_t{1} << 30;
  // The default total of the members' copies: one small archive must not fill the disk.
  static constexpr uint64_t kCopyBudget = uint64_t{1} << 30;

 private:
  class Pipeline;

  // Sets the walk's fields of each result and hands it over (step 4 of the visit).
  void finishEntry(const std::string& path, const platform::FileInfo& info, const base::Result<FileResults>& outcome);
  void reportError(const base::Error& error);
  // The archive at `path` as a result of its own beside `members`, with the error that says
  // why (`cause`). When the archive cannot be read either, `members` alone with the error;
  // without members, the failure `alone` (and why the archive cannot be read).
  base::Result<FileResults> withArchiveItself(const std::string& path, std::vector<SharedResult> members,
                                              const std::string& cause, const std::string& alone);

  // Takes `bytes` from the copy budget; false (and nothing taken) when they don't fit.
  bool reserveCopy(uint64_t bytes);
  void releaseCopy(uint64_t bytes);

  // The walk of one scan directory, active only inside findAndProcessFiles (its task).
  Pipeline* pipeline_ = nullptr;
  // The copy budget, shared by the archives read at the same time on the hashing pool.
  base::Mutex copyMu_;
  uint64_t copyBudget_ GUARDED_BY(copyMu_) = kCopyBudget;  // as set
  std::optional<uint64_t> copyLimit_ GUARDED_BY(copyMu_);  // fixed at the first reservation
  uint64_t copyUsed_ GUARDED_BY(copyMu_) = 0;
  std::function<void(const base::Error&)> errorSink_;
};

}  // namespace qz_scanner
