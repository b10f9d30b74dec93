#include "qz_scanner/utils/zip_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/utils/deflate.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/thread_pool.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace deflate_detail;

// Members are read in pieces of this size.
constexpr size_t kCopyChunk = 64 * 1024;

// ---------------------------------------------------------------------------------------
// ZIP writer

// Writes the archive layout that the backend's sample handling relies on, byte for byte:
// every entry is a local header (version 20, flag bit 3 only, deflate, times 0, CRC and
// sizes 0), the raw deflate data, and a data descriptor with its signature; then the
// central directory and the end record without comment. Classic 32-bit fields only: an
// archive that would need ZIP64 is refused with an error. The deflate data comes ready
// made (ZipMember); when a hasher is given, every byte written goes through it too.
class ZipWriter {
 public:
  ZipWriter(std::ofstream& out, ContentHasher* hasher) : out_(out), hasher_(hasher) {}

  base::Status Begin(const std::string& name) {
    if (entries_.size() >= kMaxEntries)
      return base::Fail("ZipArchiveDirectory: more than 65535 entries would need ZIP64, which is not supported");
    if (name.size() > 0xffff) return base::Fail("ZipArchiveDirectory: entry name too long: " + name);
    if (offset_ >= kMax32) return base::Fail("ZipArchiveDirectory: archive larger than 4 GiB would need ZIP64");
    current_ = Entry{name, 0, 0, 0, static_cast<uint32_t>(offset_)};
    csize_ = 0;

    unsigned char h[30];
    putLE(h + 0, 0x04034b50, 4);                              // local file header signature
    putLE(h + 4, kVersion, 2);                                // version needed to extract
    putLE(h + 6, kFlags, 2);                                  // sizes and CRC in the descriptor
    putLE(h + 8, kMethodDeflate, 2);                          // compression method
    putLE(h + 10, 0, 2);                                      // modification time
    putLE(h + 12, 0, 2);                                      // modification date
    putLE(h + 14, 0, 4);                                      // CRC-32 (in the descriptor)
    putLE(h + 18, 0, 4);                                      // compressed size
    putLE(h + 22, 0, 4);                                      // uncompressed size
    putLE(h + 26, static_cast<uint32_t>(name.size()), 2);     // file name length
    putLE(h + 28, 0, 2);                                      // extra field length
    emit(h, sizeof h);
    emit(reinterpret_cast<const unsigned char*>(name.data()), name.size());
    return writeStatus();
  }

  // A piece of the open entry's deflate data.
  base::Status WriteData(const unsigned char* data, size_t n) {
    csize_ += n;
    emit(data, n);
    return writeStatus();
  }

  // Ends the open entry with its data descriptor: the CRC-32 and size of its content.
  base::Status End(uint32_t crc, uint64_t usize) {
    if (usize >= kMax32 || csize_ >= kMax32)
      return base::Fail("ZipArchiveDirectory: entry " + current_.name + " larger than 4 GiB would need ZIP64");
    current_.crc = crc;
    current_.csize = static_cast<uint32_t>(csize_);
    current_.usize = static_cast<uint32_t>(usize);
    unsigned char d[16];
    putLE(d + 0, 0x08074b50, 4);  // data descriptor signature
    putLE(d + 4, current_.crc, 4);
    putLE(d + 8, current_.csize, 4);
    putLE(d + 12, current_.usize, 4);
    emit(d, sizeof d);
    entries_.push_back(std::move(current_));
    return writeStatus();
  }

  // Writes the central directory and the end record, and flushes.
  base::Status Finish() {
    uint64_t cdStart = offset_;
    for (const Entry& e : entries_) {
      unsigned char c[46];
      putLE(c + 0, 0x02014b50, 4);                             // central file header signature
      putLE(c + 4, kVersion, 2);                               // version made by (host byte 0)
      putLE(c + 6, kVersion, 2);                               // version needed to extract
      putLE(c + 8, kFlags, 2);
      putLE(c + 10, kMethodDeflate, 2);
      putLE(c + 12, 0, 2);                                     // modification time
      putLE(c + 14, 0, 2);                                     // modification date
      putLE(c + 16, e.crc, 4);
      putLE(c + 20, e.csize, 4);
      putLE(c + 24, e.usize, 4);
      putLE(c + 28, static_cast<uint32_t>(e.name.size()), 2);
      putLE(c + 30, 0, 2);                                     // extra field length
      putLE(c + 32, 0, 2);                                     // file comment length
      putLE(c + 34, 0, 2);                                     // disk number start
      putLE(c + 36, 0, 2);                                     // internal attributes
      putLE(c + 38, 0, 4);                                     // external attributes
      putLE(c + 42, e.offset, 4);                              // local header offset
      emit(c, sizeof c);
      emit(reinterpret_cast<const unsigned char*>(e.name.data()), e.name.size());
    }
    uint64_t cdSize = offset_ - cdStart;
    bool fits = cdStart < kMax32 && cdSize < kMax32;
    unsigned char r[22];
    putLE(r + 0, 0x06054b50, 4);                                        // end of central directory
    putLE(r + 4, 0, 2);                                                 // number of this disk
    putLE(r + 6, 0, 2);                                                 // disk of the central directory
    putLE(r + 8, static_cast<uint32_t>(entries_.size()), 2);            // entries on this disk
    putLE(r + 10, static_cast<uint32_t>(entries_.size()), 2);           // entries in total
    putLE(r + 12, static_cast<uint32_t>(std::min(cdSize, kMax32)), 4);  // central directory size
    putLE(r + 16, static_cast<uint32_t>(std::min(cdStart, kMax32)), 4); // central directory offset
    putLE(r + 20, 0, 2);                                                // comment length
    emit(r, sizeof r);
    flush();
    if (!fits) return base::Fail("ZipArchiveDirectory: archive larger than 4 GiB would need ZIP64");
    return writeStatus();
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc;
    uint32_t csize;
    uint32_t usize;
    uint32_t offset;
  };
  static constexpr uint32_t kVersion = 20;
  static constexpr uint32_t kFlags = 0x0008;
  static constexpr uint32_t kMethodDeflate = 8;
  static constexpr size_t kMaxEntries = 0xffff;
  // 0xffffffff itself marks a ZIP64 field, so the classic fields stop one below it.
  static constexpr uint64_t kMax32 = 0xffffffff;

  // Everything goes through the 4096-byte buffer; the file stream itself is unbuffered.
  void emit(const unsigned char* p, size_t n) {
    offset_ += n;
    while (n > 0) {
      size_t room = buf_.size() - used_;
      size_t len = std::min(room, n);
      std::memcpy(buf_.data() + used_, p, len);
      used_ += len;
      p += len;
      n -= len;
      if (used_ == buf_.size()) flush();
    }
  }

  void flush() {
    if (used_ == 0 || writeError_) {
      used_ = 0;
      return;
    }
    // The digests are taken of exactly the bytes that go to the file, as they go.
    if (hasher_ != nullptr) hasher_->Update(std::string_view(reinterpret_cast<const char*>(buf_.data()), used_));
    errno = 0;
    out_.write(reinterpret_cast<const char*>(buf_.data()), static_cast<std::streamsize>(used_));
    if (!out_) writeError_ = "ZipArchiveDirectory: write failed: " + ErrnoText(errno);
    used_ = 0;
  }

  base::Status writeStatus() const {
    if (writeError_) return base::Fail(*writeError_);
    return {};
  }

  std::ofstream& out_;
  ContentHasher* hasher_;
  std::array<unsigned char, 4096> buf_{};
  size_t used_ = 0;
  uint64_t offset_ = 0;
  std::optional<std::string> writeError_;
  std::vector<Entry> entries_;
  Entry current_{};
  uint64_t csize_ = 0;
};

// ---------------------------------------------------------------------------------------
// Members compressed side by side

// At most this many members of one archive are compressed or waiting to be written at a
// time, and the compressed bytes they hold back (all but the member being written, which
// streams straight to the file) stay below the budget: a member that reaches it waits
// until the writer comes to it. Memory is then bounded whatever the members' sizes. The
// window is wide because extensions mix many small files with a few large ones: while the
// writer streams a large member, the other workers go on through the small ones after it
// (a member waiting its turn costs its names and its held-back output).
constexpr size_t kZipMembersInFlight = 256;
constexpr size_t kZipHeldBackBudget = 4u << 20;
// The compressed data of a member travels to the writer in pieces of about this size.
constexpr size_t kZipPieceSize = 64 * 1024;

// What the writer and the workers of one archive share, under its lock.
struct ZipJob {
  base::Mutex mu;
  base::CondVar toWriter;                   // a piece or the end of a member is ready
  base::CondVar toWorkers;                  // room in the budget, a new member being written, cancellation
  size_t heldBack GUARDED_BY(mu) = 0;       // bytes in pieces not yet written
  size_t running GUARDED_BY(mu) = 0;        // members handed to the pool and not yet returned from it
  bool cancelled GUARDED_BY(mu) = false;    // the archive failed: stop compressing
};

// One regular file of the archive: read and compressed on a worker, written by the caller.
struct ZipMember {
  fs::path path;
  std::string name;
  // Under the job's lock (which the analysis cannot name from here):
  std::deque<std::vector<unsigned char>> pieces;
  bool writing = false;  // the writer has come to it: it never waits for the budget
  bool done = false;
  std::optional<std::string> error;
  uint32_t crc = 0;
  uint64_t usize = 0;
};

// Compresses one member at level 5 on a worker, handing its output on in pieces. Open and
// read failures are the member's error, reported when the writer comes to it.
void compressMember(const std::shared_ptr<ZipJob>& job, const std::shared_ptr<ZipMember>& m) {
  std::optional<std::string> error;
  uint32_t crc = static_cast<uint32_t>(crc32_z(0L, Z_NULL, 0));
  uint64_t usize = 0;
  std::vector<unsigned char> piece;
  // Hands the piece to the writer, waiting while the budget is spent unless the writer is
  // at this member; false once the archive is cancelled.
  auto handOver = [&]() -> bool {
    base::MutexLock lock(job->mu);
    while (!job->cancelled && !m->writing && job->heldBack >= kZipHeldBackBudget) job->toWorkers.Wait(job->mu);
    if (job->cancelled) return false;
    job->heldBack += piece.size();
    m->pieces.push_back(std::move(piece));
    job->toWriter.NotifyAll();
    piece = {};
    return true;
  };
  [&] {
    {
      base::MutexLock lock(job->mu);
      if (job->cancelled) return;
    }
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    in.open(m->path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
      error = "open " + FsPathText(m->path) + ": " + ErrnoText(errno);
      return;
    }
    Deflater& deflater = workerDeflater(5);
    if (!deflater.Reset()) {
      error = "ZipArchiveDirectory: deflate could not start";
      return;
    }
    bool cancelled = false;
    auto sink = [&](const unsigned char* p, size_t n) {
      piece.insert(piece.end(), p, p + n);
      if (piece.size() >= kZipPieceSize && !handOver()) {
        cancelled = true;
        return false;
      }
      return true;
    };
    std::vector<unsigned char> buf(kCopyChunk);
    for (;;) {
      size_t got = 0;
      int err = 0;
      if (!ReadChunk(in, buf.data(), buf.size(), got, err)) {
        error = "read " + FsPathText(m->path) + ": " + ErrnoText(err);
        return;
      }
      if (got > 0) {
        crc = static_cast<uint32_t>(crc32_z(crc, buf.data(), got));
        usize += got;
        if (!deflater.Run(buf.data(), got, Z_NO_FLUSH, sink)) {
          if (!cancelled) error = "ZipArchiveDirectory: deflate failed";
          return;
        }
      }
      if (got < buf.size()) break;
    }
    if (!deflater.Run(nullptr, 0, Z_FINISH, sink)) {
      if (!cancelled) error = "ZipArchiveDirectory: deflate failed";
      return;
    }
    if (!piece.empty()) (void)handOver();
  }();
  base::MutexLock lock(job->mu);
  m->error = std::move(error);
  m->crc = crc;
  m->usize = usize;
  m->done = true;
  --job->running;
  job->toWriter.NotifyAll();
}

// Walks the tree, hands its regular files to the compression pool in walk order and writes
// their entries in that same order, each as soon as its turn comes: the archive is byte for
// byte what compressing the members one after the other gives.
class ZipPipeline {
 public:
  explicit ZipPipeline(ZipWriter& zip) : zip_(zip), job_(std::make_shared<ZipJob>()) {}
  ZipPipeline(const ZipPipeline&) = delete;
  ZipPipeline& operator=(const ZipPipeline&) = delete;
  // Every member handed to the pool has returned before the pipeline goes.
  ~ZipPipeline() {
    base::MutexLock lock(job_->mu);
    job_->cancelled = true;
    job_->toWorkers.NotifyAll();
    while (job_->running != 0) job_->toWriter.Wait(job_->mu);
  }

  base::Status Add(const fs::path& path, const std::string& name) {
    if (inFlight_.size() >= kZipMembersInFlight) {
      if (auto s = writeNext(); !s) return s;
    }
    auto member = std::make_shared<ZipMember>();
    member->path = path;
    member->name = name;
    {
      base::MutexLock lock(job_->mu);
      ++job_->running;
    }
    inFlight_.push_back(member);
    CompressionPool().Submit([job = job_, member] { compressMember(job, member); });
    return {};
  }

  // Writes every member still in flight, in order; the first failure ends it.
  base::Status Drain() {
    while (!inFlight_.empty()) {
      if (auto s = writeNext(); !s) return s;
    }
    return {};
  }

 private:
  // Writes the oldest member in flight: its header, its pieces as they come, its descriptor.
  base::Status writeNext() {
    std::shared_ptr<ZipMember> m = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (auto s = zip_.Begin(m->name); !s) return s;
    base::MutexLock lock(job_->mu);
    m->writing = true;
    job_->toWorkers.NotifyAll();
    for (;;) {
      while (m->pieces.empty() && !m->done) job_->toWriter.Wait(job_->mu);
      while (!m->pieces.empty()) {
        std::vector<unsigned char> piece = std::move(m->pieces.front());
        m->pieces.pop_front();
        job_->heldBack -= piece.size();
        job_->toWorkers.NotifyAll();
        lock.Unlock();
        base::Status s = zip_.WriteData(piece.data(), piece.size());
        lock.Lock();
        if (!s) return s;
      }
      if (m->done) break;
    }
    if (m->error) return base::Fail(*m->error);
    const uint32_t crc = m->crc;
    const uint64_t usize = m->usize;
    lock.Unlock();
    return zip_.End(crc, usize);
  }

  ZipWriter& zip_;
  std::shared_ptr<ZipJob> job_;
  std::deque<std::shared_ptr<ZipMember>> inFlight_;
};

// The tree below `source` in walk order: its regular files handed to the pipeline, a link
// or anything else that is neither a file nor a directory refused. Directories add no
// entries of their own.
base::Status addZipTree(ZipPipeline& zip, const std::string& source) {
  return WalkTree(source, [&](const WalkEntry& entry, const base::Status& walkError) -> base::Status {
    const bool isSource = entry.RelativePath.empty();
    if (!walkError) {
      // A directory that cannot be listed fails the archive; an entry gone between the
      // listing and now leaves nothing to archive.
      if (isSource || entry.Info.IsDir()) return walkError;
      return {};
    }
    if (isSource) {
      if (!entry.Info.IsDir()) return base::Fail("ZipArchiveDirectory expects a directory as source");
      return {};
    }
    switch (entry.Info.Kind) {
      case platform::FileKind::kDirectory:
        return {};
      case platform::FileKind::kRegular:
        return zip.Add(ToFsPath(entry.Path), entry.RelativePath);
      case platform::FileKind::kSymlink:
        // A link is never read through: its target may lie anywhere (outside the tree, back
        // up it), and what is archived goes to the backend as the extension's content.
        return base::Fail("read " + entry.Path + ": a symbolic link, which is not archived");
      case platform::FileKind::kOther:
        break;
    }
    // A FIFO or a device has no content to archive, and opening a FIFO would block.
    return base::Fail("read " + entry.Path + ": not a regular file");
  });
}

base::Status zipArchive(const std::string& source, const std::string& destination, ContentHasher* hasher) {
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  out.open(ToFsPath(destination), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return base::Fail("open " + destination + ": " + ErrnoText(errno));

  // From here on the destination is this call's: after any failure (of the walk, of a
  // write, of the close) it goes, so that no caller can take a part for a whole archive.
  base::Status written = [&]() -> base::Status {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(ToFsPath(source), ec);
    if (ec) return base::Fail("lstat " + source + ": " + ec.message());
    if (!fs::is_directory(st)) return base::Fail("ZipArchiveDirectory expects a directory as source");
    ZipWriter zip(out, hasher);
    ZipPipeline pipeline(zip);
    // The members found before a failure of the walk come first: an error of theirs is
    // the archive's, as when they were written one by one.
    base::Status walked = addZipTree(pipeline, source);
    if (auto drained = pipeline.Drain(); !drained) return drained;
    if (!walked) return walked;
    return zip.Finish();
  }();
  return FinishOutput(out, destination, std::move(written), "ZipArchiveDirectory: ");
}

}  // namespace

base::Status ZipArchiveDirectory(const std::string& source, const std::string& destination) {
  return zipArchive(source, destination, nullptr);
}

base::Result<FileHashes> ZipArchiveDirectoryHashed(const std::string& source, const std::string& destination) {
  ContentHasher hasher;
  if (auto st = zipArchive(source, destination, &hasher); !st) return std::unexpected(st.error());
  FileHashes hashes = hasher.Final();
  if (hashes.MD5.empty()) {
    std::error_code removed;
    fs::remove(ToFsPath(destination), removed);
    return base::Fail("ZipArchiveDirectory: the digests of " + destination + " could not be computed");
  }
  return hashes;
}

}  // namespace utils
