#include "qz_scanner/recent_downloads.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>

#include "qz_scanner/api/api.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/hash_queue.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/work_files.h"
#include "qz_scanner/utils/thread_pool.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/zip_reader.h"

namespace qz_scanner {

namespace {

namespace fs = std::filesystem;

using Outcome = base::Result<FileResults>;

// What every result of this scanner carries as its details.
constexpr const char* kInfoText = "PE header info here";

// The extension of a member's base name, from the last dot that follows its last "/" or
// "\": never a path separator, so a copy named with it stays in its directory.
std::string memberExtension(std::string_view baseName) {
  size_t sep = baseName.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? baseName : baseName.substr(sep + 1);
  size_t dot = last.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

// How far the reading and hashing may run ahead of the hand-over, in walked files.
constexpr size_t kFilesAhead = 1024;

SharedResult newResult(const utils::FileHashes& hashes, const std::string& name) {
  auto result = std::make_shared<api::ScannerResults>();
  result->Id = hashes.MD5;
  result->Name = name;
  result->FileName = name;
  result->Info = std::string(kInfoText);
  result->Hashes = hashes;
  return result;
}

bool isExecutable(const std::string& path) { return utils::LowerASCII(utils::Extension(path)) == ".exe"; }

// A file the scanner reads: an executable or an archive (a configured type of another kind
// is only logged, whatever it is).
bool isCandidate(const std::string& path) {
  const std::string ext = utils::LowerASCII(utils::Extension(path));
  return ext == ".exe" || ext == ".zip";
}

// Archives are opened as other tools open them: with libzip's consistency checks first (an
// archive that passes reads as it always did, in one open) and without them when they refuse
// it, which is then reported. The same caps as ever: at most ZipOpenOptions' maxEntries
// members, each read up to its declared size within the scan's limit, copies within the
// copy budget.
constexpr utils::ZipOpenOptions kArchiveOpenOptions{.checkConsistency = true, .openInconsistent = true};

// Members named in an archive's error, at most; the others are counted.
constexpr size_t kUnreadNamed = 10;

// Why the hashing of a file found nothing: looked up afterwards (the hashing reads regular
// files only: a FIFO would block, a device may never end).
base::Error fileReadError(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(utils::ToFsPath(path), ec);
  if (ec) return base::Error("open " + path + ": " + ec.message());
  if (!fs::is_regular_file(st)) return base::Error("read " + path + ": not a regular file");
  std::ifstream probe(utils::ToFsPath(path), std::ios::in | std::ios::binary);
  if (!probe.is_open()) return base::Error("open " + path + ": " + std::generic_category().message(errno));
  return base::Error("read " + path + ": the file could not be read");
}

// "<stored name>: <what went wrong>" of a member's read error ("zip <archive>: " dropped:
// the archive is named once).
std::string memberFailure(const std::string& archive, const base::Error& error) {
  const std::string prefix = "zip " + archive + ": ";
  std::string_view text = error.message();
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

std::string unreadMembersText(const std::vector<std::string>& unread) {
  std::string text = std::to_string(unread.size()) + (unread.size() == 1 ? " member" : " members") + " cannot be read:";
  for (size_t i = 0; i < unread.size() && i < kUnreadNamed; ++i) text += " [" + unread[i] + "]";
  if (unread.size() > kUnreadNamed) text += " and " + std::to_string(unread.size() - kUnreadNamed) + " more";
  return text;
}

}  // namespace

// The hand-over of one scan directory's walk: each admitted entry is read and hashed on the
// hashing pool, up to `window` entries ahead, and finished (fields set, handed over) on the
// walking task in walk order.
class RecentDownloadScanner::Pipeline {
 public:
  Pipeline(RecentDownloadScanner& scanner, size_t window) : scanner_(scanner), window_(window) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { Drain(); }

  void Push(const std::string& path, const platform::FileInfo& info) {
    if (inFlight_.size() >= window_) finishFront();
    auto promise = std::make_shared<std::promise<Outcome>>();
    inFlight_.push_back(Pending{path, info, promise->get_future()});
    RecentDownloadScanner* scanner = &scanner_;
    if (isExecutable(path)) {
      // Executables go to the shared hashing queue, which hashes several at once.
      utils::HashFileQueued(path, [scanner, promise, path, info](utils::FileHashes hashes) {
        promise->set_value(scanner->exeResult(path, info, hashes));
      });
      return;
    }
    // Archives are read, copied and hashed on the hashing pool, one archive per unit.
    utils::HashingPool().Submit([scanner, promise, path, info] { promise->set_value(scanner->processFile(path, info)); });
  }

  void Drain() {
    while (!inFlight_.empty()) finishFront();
  }

 private:
  struct Pending {
    std::string path;
    platform::FileInfo info;
    std::future<Outcome> outcome;
  };

  void finishFront() {
    Pending p = std::move(inFlight_.front());
    inFlight_.pop_front();
    scanner_.finishEntry(p.path, p.info, p.outcome.get());
  }

  RecentDownloadScanner& scanner_;
  const size_t window_;
  std::deque<Pending> inFlight_;
};

RecentDownloadScanner::RecentDownloadScanner(config::ScannerConfigBase cfg)
    : MalwareScannerBase(ScannerType(api::RECENT_DOWNLOADS), std::move(cfg)) {}

RecentDownloadScanner::~RecentDownloadScanner() = default;

void RecentDownloadScanner::startScan() { findAndProcessFiles(); }

void RecentDownloadScanner::findAndProcessFiles() {
  for (const std::string& dir : config_.GetScanDirectories(run::Current().settings().HomeDir)) {
    // Written to the process-wide logger in the delivered build, whose sink discards it;
    // shown with the other lines when logging is on.
    utils::LogMsg("RECENT DOWNLOAD dir: [", " ", dir, " ", "]");
    // Results are handed over in walk order, so a large file at the front holds back the
    // hand-over of everything behind it. The window is wide enough that the other workers
    // go on with hundreds of small files meanwhile; only as many files as there are workers
    // are read at a time, the others wait as queued paths or finished records (a few
    // hundred bytes each), so the window costs well under a megabyte.
    Pipeline pipeline(*this, kFilesAhead);
    pipeline_ = &pipeline;
    base::Status walked = utils::WalkTree(dir, [this](const utils::WalkEntry& entry, const base::Status& walkError) {
      return processAndReport(entry.Path, entry.Info, walkError);
    }, [](const base::Error& unreadable) { api::ReportError(unreadable); });
    pipeline.Drain();
    pipeline_ = nullptr;
    if (!walked) utils::LogError(walked.error().message());
  }
}

base::Status RecentDownloadScanner::processAndReport(const std::string& path, const platform::FileInfo& info,
                                                     const base::Status& walkError) {
  if (auto walked = utils::EndWalkOnError(walkError); !walked) return walked;
  if (!config_.ShouldScanFile(utils::BaseName(path), info.Size)) return {};
  // Only what the walk found is read: a link is reported as what it is and never read
  // through (x.exe may point at any file of the user's). A directory named like an archive
  // fails as it opens.
  if (info.Kind == platform::FileKind::kSymlink || info.Kind == platform::FileKind::kOther) {
    const std::string text = "Error while processing " + path + ": " + path +
                             (info.Kind == platform::FileKind::kSymlink ? " is a symbolic link, which is not read through"
                                                                        : " is not a regular file");
    if (isCandidate(path)) {
      reportError(base::Error(text));
    } else {
      utils::LogError(text);
    }
    return {};
  }
  if (pipeline_ != nullptr) {
    pipeline_->Push(path, info);
  } else {
    finishEntry(path, info, processFile(path, info));
  }
  return {};
}

void RecentDownloadScanner::finishEntry(const std::string& path, const platform::FileInfo& info,
                                        const base::Result<FileResults>& outcome) {
  if (!outcome) {
    // A candidate file that yields nothing is reported; a configured type that is not read
    // at all, or a directory named like an archive, is only logged.
    const std::string text = "Error while processing " + path + ": " + outcome.error().message();
    if (isCandidate(path) && !info.IsDir()) {
      reportError(base::Error(text));
    } else {
      utils::LogError(text);
    }
    return;
  }
  if (outcome->unread) reportError(*outcome->unread);
  const int64_t age = utils::NowUnixSeconds() - info.ModTimeSec;
  for (const SharedResult& result : outcome->results) {
    result->ScannerType = api::RECENT_DOWNLOADS;
    result->FilePath = path;
    result->ModifiedTimeDiffSec = age;
    if (auto copy = platform::Lstat(result->UploadableFilePath)) {
      result->FileSize = copy->Size;
    } else {
      utils::LogError("Can't stat ", result->UploadableFilePath);
      result->FileSize = 0;
    }
    handOverResult(result);
  }
}

void RecentDownloadScanner::reportError(const base::Error& error) {
  if (errorSink_) {
    utils::LogError(error.message());
    errorSink_(error);
  } else {
    api::ReportError(error);
  }
}

base::Result<FileResults> RecentDownloadScanner::processFile(const std::string& path, const platform::FileInfo& info) {
  if (isExecutable(path)) return processExeFile(path, info);
  const std::string ext = utils::LowerASCII(utils::Extension(path));
  if (ext == ".zip") return processZipFile(path);
  return base::Fail("Unknown file type encountered");
}

base::Result<FileResults> RecentDownloadScanner::processExeFile(const std::string& path,
                                                                const platform::FileInfo& info) {
  // Hashed in one streaming pass: the content is never held, whatever its size.
  return exeResult(path, info, utils::GetFileHashes(path));
}

base::Result<FileResults> RecentDownloadScanner::exeResult(const std::string& path, const platform::FileInfo& info,
                                                           const utils::FileHashes& hashes) {
  if (hashes.MD5.empty()) return base::Fail(fileReadError(path));
  SharedResult result = newResult(hashes, info.Name);
  result->UploadableFilePath = path;
  return FileResults{{result}, std::nullopt};
}

void RecentDownloadScanner::setCopyBudget(uint64_t bytes) {
  base::MutexLock lock(copyMu_);
  copyBudget_ = bytes;
  copyLimit_.reset();
}

bool RecentDownloadScanner::reserveCopy(uint64_t bytes) {
  base::MutexLock lock(copyMu_);
  if (!copyLimit_) {
    // Half of what is free now: the copies must leave room for the samples compressed
    // from them, and for everything else on the volume.
    std::error_code ec;
    const fs::space_info space = fs::space(utils::ToFsPath(config_.TempDir), ec);
    copyLimit_ = ec ? copyBudget_ : std::min<uint64_t>(copyBudget_, space.available / 2);
  }
  if (bytes > *copyLimit_ - copyUsed_) return false;
  copyUsed_ += bytes;
  return true;
}

void RecentDownloadScanner::releaseCopy(uint64_t bytes) {
  base::MutexLock lock(copyMu_);
  copyUsed_ -= std::min(bytes, copyUsed_);
}

base::Result<FileResults> RecentDownloadScanner::withArchiveItself(const std::string& path,
                                                                   std::vector<SharedResult> members,
                                                                   const std::string& cause,
                                                                   const std::string& alone) {
  const utils::FileHashes hashes = utils::GetFileHashes(path);
  if (hashes.MD5.empty()) {
    const base::Error unreadable = fileReadError(path);
    if (members.empty()) {
      return base::Fail(alone + "; the archive itself cannot be read: [" + unreadable.message() + "]");
    }
    return FileResults{std::move(members), base::Error("Zip archive [" + path + "] is not read whole: " + cause +
                                                       "; the archive itself cannot be read: [" +
                                                       unreadable.message() + "]")};
  }
  // Classified as an executable is: the archive is the sample.
  SharedResult itself = newResult(hashes, utils::BaseName(path));
  itself->UploadableFilePath = path;
  members.push_back(std::move(itself));
  return FileResults{std::move(members),
                     base::Error("Zip archive [" + path + "] is not read whole, the archive is classified itself: " + cause)};
}

base::Result<FileResults> RecentDownloadScanner::processZipFile(const std::string& path) {
  utils::LogMsg("Processing zip file: ", path);
  auto zip = utils::ZipReader::Open(path, kArchiveOpenOptions);
  if (!zip) {
    utils::LogWarn(zip.error().message());
    return withArchiveItself(path, {}, "it cannot be opened: [" + zip.error().message() + "]", zip.error().message());
  }
  // MaxFileSize already bounds the admitted members; without it an absolute limit keeps a
  // bomb from filling the disk.
  const uint64_t limit = config_.MaxFileSize > 0 ? static_cast<uint64_t>(config_.MaxFileSize) : kMaxMemberSize;

  std::vector<SharedResult> results;
  std::vector<std::string> unread;  // "<stored name>: <why>" of each admitted member not read
  for (const utils::ZipEntry& entry : zip->Entries()) {
    // Names as Windows' own extraction reads them: a directory entry, or a name whose last
    // element is empty, makes no file.
    if (entry.IsDirectory()) continue;
    const std::string name = utils::ZipEntryBaseName(entry.Name);
    if (name.empty()) continue;
    const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(entry.Size, std::numeric_limits<int64_t>::max()));
    if (!config_.ShouldScanFile(name, declared)) continue;
    const std::string ext = utils::LowerASCII(memberExtension(name));
    if (ext == ".zip") continue;  // archives inside archives are not opened

    // The copy is always a fresh name inside TempDir: the stored name never makes a path.
    // Its declared size is taken from the budget first (the data never run past it); a
    // member past the budget is hashed all the same, with no copy.
    const bool budgeted = reserveCopy(entry.Size);
    // The copy's handle holds the run's file work until the copy is written and closed.
    std::optional<utils::WorkFile> copy;
    std::string copyPath;
    if (budgeted) {
      if (auto made = utils::CreateTempFileWithExt(run::Current().fileWork(), config_.TempDir, ext)) {
        copyPath = made->path();
        copy.emplace(std::move(*made));
      }
    }
    utils::LogMsg("Temp file: ", copyPath);

    // One streamed pass: each piece is hashed and written to the copy as it is inflated,
    // so the member is never held or read twice. A copy that cannot be written is dropped
    // and the member still hashed: its result then has no file to fetch.
    std::ofstream out;
    if (!copyPath.empty()) {
      out.rdbuf()->pubsetbuf(nullptr, 0);  // the pieces are large: no second buffer
      // Opened as it was created, empty, without truncating: on some file systems a
      // truncation marks the file for write-back at close, and the copy lives only for
      // the run.
      out.open(utils::ToFsPath(copyPath), std::ios::in | std::ios::out | std::ios::binary);
    }
    bool copied = out.is_open();
    utils::ContentHasher hasher;
    base::Status read = zip->ReadEntryTo(entry.Index, limit, [&](std::string_view chunk) -> base::Status {
      hasher.Update(chunk);
      if (copied && !out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) copied = false;
      return {};
    });
    if (out.is_open()) {
      out.close();
      if (out.fail()) copied = false;
    }
    if ((!read || !copied) && !copyPath.empty()) {
      std::error_code rm;
      fs::remove(utils::ToFsPath(copyPath), rm);
      copyPath.clear();
    }
    if (budgeted && copyPath.empty()) releaseCopy(entry.Size);
    if (!read) {
      // The other members are still read; the archive itself stands in for this one.
      utils::LogWarn(read.error().message());
      unread.push_back(memberFailure(path, read.error()));
      continue;
    }
    const utils::FileHashes hashes = hasher.Final();

    SharedResult result = newResult(hashes, name);
    result->UploadableFilePath = copyPath;
    results.push_back(std::move(result));
  }

  std::string cause;
  if (zip->Inconsistency()) {
    cause = "other readers may see other members: [" + zip->Inconsistency()->message() + "]";
  }
  if (!unread.empty()) cause += (cause.empty() ? "" : "; ") + unreadMembersText(unread);
  if (cause.empty()) return FileResults{std::move(results), std::nullopt};
  return withArchiveItself(path, std::move(results), cause, cause);
}

}  // namespace qz_scanner
