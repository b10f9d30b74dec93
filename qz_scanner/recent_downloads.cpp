#include "qz_scanner/recent_downloads.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include "qz_scanner/api/api.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/hash_queue.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/temp_files.h"
#include "qz_scanner/utils/thread_pool.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/zip_reader.h"

namespace qz_scanner {

namespace {

namespace fs = std::filesystem;

using Outcome = base::Result<std::vector<SharedResult>>;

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

// Archives are read, copied and hashed here, one archive per unit of work (executables go
// to the shared hashing queue). One worker per core (at least two): the work is bound by
// the cores once the files sit in the page cache. Shared by every scanner of this kind,
// never destroyed (units may outlive a timed-out phase).
size_t hashingWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }
utils::ThreadPool& hashingPool() {
  static auto* pool = new utils::ThreadPool(hashingWorkers());
  return *pool;
}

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

// Copies already made for an archive that then failed: no result will point at them.
void removeCopies(const std::vector<SharedResult>& results) {
  for (const auto& r : results) {
    std::error_code ec;
    if (!r->UploadableFilePath.empty()) fs::remove(utils::ToFsPath(r->UploadableFilePath), ec);
  }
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
    hashingPool().Submit([scanner, promise, path, info] { promise->set_value(scanner->processFile(path, info)); });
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
  for (const std::string& dir : config_.GetScanDirectories()) {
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
    utils::LogError("Error while processing ", path, ": ", path,
                    info.Kind == platform::FileKind::kSymlink ? " is a symbolic link, which is not read through"
                                                              : " is not a regular file");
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
                                        const base::Result<std::vector<SharedResult>>& outcome) {
  if (!outcome) {
    utils::LogError("Error while processing ", path, ": ", outcome.error().message());
    return;
  }
  const int64_t age = utils::NowUnixSeconds() - info.ModTimeSec;
  for (const SharedResult& result : *outcome) {
    result->ScannerType = api::RECENT_DOWNLOADS;
    result->FilePath = path;
    result->ModifiedTimeDiffSec = age;
    if (auto copy = platform::Lstat(result->UploadableFilePath)) {
      result->FileSize = copy->Size;
    } else {
      utils::LogError("Can't stat ", result->UploadableFilePath);
      result->FileSize = 0;
    }
    handOver(result);
  }
}

void RecentDownloadScanner::handOver(const SharedResult& result) {
  if (resultSink_) {
    resultSink_(result);
  } else {
    classifyScanResult(result);
  }
}

base::Result<std::vector<SharedResult>> RecentDownloadScanner::processFile(const std::string& path,
                                                                           const platform::FileInfo& info) {
  if (isExecutable(path)) return processExeFile(path, info);
  const std::string ext = utils::LowerASCII(utils::Extension(path));
  if (ext == ".zip") return processZipFile(path);
  return base::Fail("Unknown file type encountered");
}

base::Result<std::vector<SharedResult>> RecentDownloadScanner::processExeFile(const std::string& path,
                                                                              const platform::FileInfo& info) {
  // Hashed in one streaming pass: the content is never held, whatever its size.
  return exeResult(path, info, utils::GetFileHashes(path));
}

base::Result<std::vector<SharedResult>> RecentDownloadScanner::exeResult(const std::string& path,
                                                                         const platform::FileInfo& info,
                                                                         const utils::FileHashes& hashes) {
  if (hashes.MD5.empty()) {
    // The hashing reads regular files only (a FIFO would block, a device may never end);
    // the reason of a failure is looked up afterwards.
    std::error_code ec;
    fs::file_status st = fs::status(utils::ToFsPath(path), ec);
    if (ec) return base::Fail("open " + path + ": " + ec.message());
    if (!fs::is_regular_file(st)) return base::Fail("read " + path + ": not a regular file");
    std::ifstream probe(utils::ToFsPath(path), std::ios::in | std::ios::binary);
    if (!probe.is_open()) return base::Fail("open " + path + ": " + std::generic_category().message(errno));
    return base::Fail("read " + path + ": the file could not be read");
  }
  SharedResult result = newResult(hashes, info.Name);
  result->UploadableFilePath = path;
  return std::vector<SharedResult>{result};
}

void RecentDownloadScanner::setCopyBudget(uint64_t bytes) {
  std::lock_guard lock(copyMu_);
  copyBudget_ = bytes;
  copyLimit_.reset();
}

bool RecentDownloadScanner::reserveCopy(uint64_t bytes) {
  std::lock_guard lock(copyMu_);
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
  std::lock_guard lock(copyMu_);
  copyUsed_ -= std::min(bytes, copyUsed_);
}

base::Result<std::vector<SharedResult>> RecentDownloadScanner::processZipFile(const std::string& path) {
  utils::LogMsg("Processing zip file: ", path);
  auto zip = utils::ZipReader::Open(path);
  if (!zip) {
    utils::LogWarn(zip.error().message());
    return std::unexpected(zip.error());
  }
  // MaxFileSize already bounds the admitted members; without it an absolute limit keeps a
  // bomb from filling the disk.
  const uint64_t limit = config_.MaxFileSize > 0 ? static_cast<uint64_t>(config_.MaxFileSize) : kMaxMemberSize;

  std::vector<SharedResult> results;
  uint64_t copiedBytes = 0;  // taken from the budget by the copies in `results`
  auto readFailed = [&](const base::Error& error) -> Outcome {
    utils::LogWarn(error.message());
    removeCopies(results);
    releaseCopy(copiedBytes);
    return std::unexpected(error);
  };

  for (const utils::ZipEntry& entry : zip->Entries()) {
    const std::string name = utils::ZipEntryBaseName(entry.Name);
    const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(entry.Size, std::numeric_limits<int64_t>::max()));
    if (!config_.ShouldScanFile(name, declared)) continue;
    const std::string ext = utils::LowerASCII(memberExtension(name));
    if (ext == ".zip") continue;  // archives inside archives are not opened

    // The copy is always a fresh name inside TempDir: the stored name never makes a path.
    // Its declared size is taken from the budget first (the data never run past it); a
    // member past the budget is hashed all the same, with no copy.
    const bool budgeted = reserveCopy(entry.Size);
    std::string copyPath;
    if (budgeted) {
      if (auto made = utils::CreateTempFileWithExt(config_.TempDir, ext)) copyPath = *made;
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
    if (!read) return readFailed(read.error());
    if (!copyPath.empty()) copiedBytes += entry.Size;
    const utils::FileHashes hashes = hasher.Final();

    SharedResult result = newResult(hashes, name);
    result->UploadableFilePath = copyPath;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace qz_scanner
