#include "qz_scanner/utils/files_utils.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/temp_files.h"
#include "qz_scanner/utils/file_work.h"
#include "qz_scanner/utils/md5_lanes.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/thread_pool.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Small helpers

// The text of the last failed open, read or write of a file stream. The streams keep no
// error of their own; the C library's errno is what the platform told them.
std::string errnoText(int err) {
  if (err == 0) return "input/output error";
  return std::error_code(err, std::generic_category()).message();
}

// ---------------------------------------------------------------------------------------
// Digests

// The digest methods are fetched once: an implicit fetch at every init costs a lookup in
// the provider's method store, noticeable when hashing thousands of small files.
const EVP_MD* fetchDigest(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}
const EVP_MD* md5Method() {
  static const EVP_MD* md = fetchDigest("MD5", EVP_md5());
  return md;
}
const EVP_MD* sha1Method() {
  static const EVP_MD* md = fetchDigest("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* sha256Method() {
  static const EVP_MD* md = fetchDigest("SHA256", EVP_sha256());
  return md;
}

std::string toHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// The digest a context has reached, in hexadecimal; empty on a failure of the library.
std::string finalHex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return {};
  return toHex(out, len);
}

// Files are read in pieces of this size: large enough that the per-read cost vanishes
// beside the hashing, small enough to keep memory flat whatever the file's size.
constexpr size_t kHashReadSize = 1 << 20;

// Reads up to `n` bytes; false on a read error (end of file is not one).
bool readChunk(std::ifstream& in, unsigned char* buf, size_t n, size_t& got, int& err) {
  errno = 0;
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  got = static_cast<size_t>(in.gcount());
  if (in.bad() || (in.fail() && !in.eof())) {
    err = errno;
    return false;
  }
  return true;
}

// A file at least this large is hashed on two threads: MD5 on the caller's, SHA-1 and
// SHA-256 on a helper, over one read of the file. MD5 is the slowest of the three, and
// the other two together cost about as much, so one large file takes about half the time
// it takes on one core (a thread costs a few tens of microseconds beside milliseconds of
// hashing).
constexpr uint64_t kSplitHashMinBytes = 4u << 20;
// The shared read buffers: a ring of pieces, each a whole number of MD5 blocks.
constexpr size_t kSplitPiece = 512 * 1024;
constexpr size_t kSplitRing = 4;

// Reads the rest of `in` once, piece by piece, through the ring: `md5(data, n, last)` runs
// on the calling thread, SHA-1 and SHA-256 on a helper thread over the same buffers; a
// buffer is read into again once both are done with it. `total` counts the bytes read (it
// is up to date when `md5` sees them). False on a read or digest failure.
template <typename Md5Step>
bool hashSplit(std::ifstream& in, Md5Step&& md5, EVP_MD_CTX* sha1, EVP_MD_CTX* sha256, uint64_t& total) {
  std::unique_ptr<unsigned char[]> ring(new unsigned char[kSplitRing * kSplitPiece]);
  std::array<size_t, kSplitRing> lengths{};
  std::mutex mu;
  std::condition_variable cv;
  size_t produced = 0, hashed = 0;
  bool end = false, shaOk = true;
  std::thread helper([&] {
    for (size_t j = 0;; ++j) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return produced > j || end; });
        if (produced <= j) return;
      }
      const unsigned char* p = ring.get() + (j % kSplitRing) * kSplitPiece;
      const size_t n = lengths[j % kSplitRing];
      bool ok = true;
      // Slice by slice, so that SHA-256 finds in the cache what SHA-1 just read.
      constexpr size_t kSlice = 64 * 1024;
      for (size_t off = 0; off < n && ok; off += kSlice) {
        const size_t len = std::min(kSlice, n - off);
        ok = EVP_DigestUpdate(sha1, p + off, len) == 1 && EVP_DigestUpdate(sha256, p + off, len) == 1;
      }
      {
        std::lock_guard lock(mu);
        if (!ok) shaOk = false;
        hashed = j + 1;
      }
      cv.notify_all();
    }
  });
  bool readOk = true;
  for (size_t i = 0;; ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return i < kSplitRing || hashed + kSplitRing > i; });
    }
    unsigned char* p = ring.get() + (i % kSplitRing) * kSplitPiece;
    size_t got = 0;
    int err = 0;
    if (!readChunk(in, p, kSplitPiece, got, err)) {
      readOk = false;
      break;
    }
    lengths[i % kSplitRing] = got;
    total += got;
    const bool last = got < kSplitPiece;
    {
      std::lock_guard lock(mu);
      produced = i + 1;
    }
    cv.notify_all();
    md5(p, got, last);
    if (last) break;
  }
  {
    std::lock_guard lock(mu);
    end = true;
  }
  cv.notify_all();
  helper.join();
  return readOk && shaOk;
}

// ---------------------------------------------------------------------------------------
// Temporary names

// Nine decimal digits, 000000000 to 999999999. Each task draws from its own generator,
// seeded from the system's entropy source, so concurrent callers share no state.
std::string randomDigits() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uniform_int_distribution<unsigned> dist(0, 999999999);
  unsigned v = dist(gen);
  std::string digits(9, '0');
  for (int i = 8; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
  return digits;
}

constexpr int kTempNameAttempts = 10000;

std::function<std::string()>& tempNameSource() {
  static auto* source = new std::function<std::string()>();
  return *source;
}

// The nine digits of a new temporary name (a test may set where they come from).
std::string tempName() {
  const auto& source = tempNameSource();
  return source ? source() : randomDigits();
}

fs::path tempBase(const std::string& dir) {
  return dir.empty() ? ToFsPath(platform::SystemTempDir()) : ToFsPath(dir);
}

// ---------------------------------------------------------------------------------------
// Deflate streams

// A raw deflate stream (no zlib or gzip wrapper: the containers write their own).
class Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  // A new stream; its output is what a freshly made Deflater of the same level gives.
  bool Reset() { return ok_ && deflateReset(&zs_) == Z_OK; }
  // The window the next input may refer back to (at most its last 32 KiB count).
  bool SetDictionary(const unsigned char* data, size_t n) {
    return deflateSetDictionary(&zs_, data, static_cast<uInt>(n)) == Z_OK;
  }

  // Compresses `n` bytes, then flushes as `flush` says (Z_NO_FLUSH, Z_SYNC_FLUSH or
  // Z_FINISH), handing every piece of output to `sink(const unsigned char*, size_t) ->
  // bool`. False when zlib or the sink fails.
  template <typename Sink>
  bool Run(const unsigned char* data, size_t n, int flush, Sink&& sink) {
    // avail_in is 32 bits wide: feed large inputs in parts.
    do {
      size_t part = std::min<size_t>(n, 1u << 30);
      zs_.next_in = const_cast<unsigned char*>(data);
      zs_.avail_in = static_cast<uInt>(part);
      data += part;
      n -= part;
      const int mode = n == 0 ? flush : Z_NO_FLUSH;
      int rc;
      do {
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        rc = deflate(&zs_, mode);
        if (rc == Z_STREAM_ERROR) return false;
        size_t produced = out_.size() - zs_.avail_out;
        if (produced > 0 && !sink(out_.data(), produced)) return false;
      } while (zs_.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    } while (n > 0);
    return true;
  }
  template <typename Sink>
  bool Run(const unsigned char* data, size_t n, bool finish, Sink&& sink) {
    return Run(data, n, finish ? Z_FINISH : Z_NO_FLUSH, std::forward<Sink>(sink));
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  std::array<unsigned char, 64 * 1024> out_{};
};

// The deflate stream of the calling worker for `level`, made on first use and reused
// (reset) for every stream after: a deflate state is a few hundred KiB to set up.
Deflater& workerDeflater(int level) {
  thread_local std::unique_ptr<Deflater> level5, level9;
  std::unique_ptr<Deflater>& d = level == Z_BEST_COMPRESSION ? level9 : level5;
  if (!d || !d->ok()) d = std::make_unique<Deflater>(level);
  return *d;
}

// Deflate is where archives and samples spend their time, several times what the digests
// cost per byte. It runs on these workers, one per core: the members of an archive and the
// chunks of a sample are independent pieces of work, compressed side by side and written
// in order by the caller. Shared by every caller, never destroyed (see ThreadPool).
ThreadPool& compressionPool() {
  static auto* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

constexpr size_t kCopyChunk = 64 * 1024;

void putLE(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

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

  Status Begin(const std::string& name) {
    if (entries_.size() >= kMaxEntries)
      return Fail("ZipArchiveDirectory: more than 65535 entries would need ZIP64, which is not supported");
    if (name.size() > 0xffff) return Fail("ZipArchiveDirectory: entry name too long: " + name);
    if (offset_ >= kMax32) return Fail("ZipArchiveDirectory: archive larger than 4 GiB would need ZIP64");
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
  Status WriteData(const unsigned char* data, size_t n) {
    csize_ += n;
    emit(data, n);
    return writeStatus();
  }

  // Ends the open entry with its data descriptor: the CRC-32 and size of its content.
  Status End(uint32_t crc, uint64_t usize) {
    if (usize >= kMax32 || csize_ >= kMax32)
      return Fail("ZipArchiveDirectory: entry " + current_.name + " larger than 4 GiB would need ZIP64");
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
  Status Finish() {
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
    if (!fits) return Fail("ZipArchiveDirectory: archive larger than 4 GiB would need ZIP64");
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
    if (!out_) writeError_ = "ZipArchiveDirectory: write failed: " + errnoText(errno);
    used_ = 0;
  }

  Status writeStatus() const {
    if (writeError_) return Fail(*writeError_);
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
  std::mutex mu;
  std::condition_variable toWriter;   // a piece or the end of a member is ready
  std::condition_variable toWorkers;  // room in the budget, a new member being written, cancellation
  size_t heldBack = 0;                // bytes in pieces not yet written
  size_t running = 0;                 // members handed to the pool and not yet returned from it
  bool cancelled = false;             // the archive failed: stop compressing
};

// One regular file of the archive: read and compressed on a worker, written by the caller.
struct ZipMember {
  fs::path path;
  std::string name;
  // Under the job's lock:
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
    std::unique_lock lock(job->mu);
    job->toWorkers.wait(lock, [&] { return job->cancelled || m->writing || job->heldBack < kZipHeldBackBudget; });
    if (job->cancelled) return false;
    job->heldBack += piece.size();
    m->pieces.push_back(std::move(piece));
    job->toWriter.notify_all();
    piece = {};
    return true;
  };
  [&] {
    {
      std::lock_guard lock(job->mu);
      if (job->cancelled) return;
    }
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    in.open(m->path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
      error = "open " + FsPathText(m->path) + ": " + errnoText(errno);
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
      if (!readChunk(in, buf.data(), buf.size(), got, err)) {
        error = "read " + FsPathText(m->path) + ": " + errnoText(err);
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
  std::lock_guard lock(job->mu);
  m->error = std::move(error);
  m->crc = crc;
  m->usize = usize;
  m->done = true;
  --job->running;
  job->toWriter.notify_all();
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
    std::unique_lock lock(job_->mu);
    job_->cancelled = true;
    job_->toWorkers.notify_all();
    job_->toWriter.wait(lock, [&] { return job_->running == 0; });
  }

  Status Add(const fs::path& path, const std::string& name) {
    if (inFlight_.size() >= kZipMembersInFlight) {
      if (auto s = writeNext(); !s) return s;
    }
    auto member = std::make_shared<ZipMember>();
    member->path = path;
    member->name = name;
    {
      std::lock_guard lock(job_->mu);
      ++job_->running;
    }
    inFlight_.push_back(member);
    compressionPool().Submit([job = job_, member] { compressMember(job, member); });
    return {};
  }

  // Writes every member still in flight, in order; the first failure ends it.
  Status Drain() {
    while (!inFlight_.empty()) {
      if (auto s = writeNext(); !s) return s;
    }
    return {};
  }

 private:
  // Writes the oldest member in flight: its header, its pieces as they come, its descriptor.
  Status writeNext() {
    std::shared_ptr<ZipMember> m = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (auto s = zip_.Begin(m->name); !s) return s;
    std::unique_lock lock(job_->mu);
    m->writing = true;
    job_->toWorkers.notify_all();
    for (;;) {
      job_->toWriter.wait(lock, [&] { return !m->pieces.empty() || m->done; });
      while (!m->pieces.empty()) {
        std::vector<unsigned char> piece = std::move(m->pieces.front());
        m->pieces.pop_front();
        job_->heldBack -= piece.size();
        job_->toWorkers.notify_all();
        lock.unlock();
        Status s = zip_.WriteData(piece.data(), piece.size());
        lock.lock();
        if (!s) return s;
      }
      if (m->done) break;
    }
    if (m->error) return Fail(*m->error);
    const uint32_t crc = m->crc;
    const uint64_t usize = m->usize;
    lock.unlock();
    return zip_.End(crc, usize);
  }

  ZipWriter& zip_;
  std::shared_ptr<ZipJob> job_;
  std::deque<std::shared_ptr<ZipMember>> inFlight_;
};

// Depth-first, names within a directory in byte order; a subdirectory's entries come at
// the place of its name. Directories add no entries of their own, and a link is never
// descended into, whatever it points to.
Status addZipDirectory(ZipPipeline& zip, const fs::path& dir, const std::string& prefix) {
  std::vector<std::pair<std::string, fs::path>> children;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return Fail("open " + FsPathText(dir) + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    children.emplace_back(FsPathText(it->path().filename()), it->path());
  }
  if (ec) return Fail("read " + FsPathText(dir) + ": " + ec.message());
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [name, path] : children) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    fs::file_status st = fs::symlink_status(path, ec);
    // Gone between the listing and now: nothing left to archive.
    if (ec || st.type() == fs::file_type::not_found) continue;
    // A link is never read through: its target may lie anywhere (outside the tree, back up
    // it), and what is archived goes to the backend as the extension's content. A FIFO or
    // a device has no content to archive, and opening a FIFO would block.
    if (fs::is_symlink(st)) return Fail("read " + FsPathText(path) + ": a symbolic link, which is not archived");
    Status s;
    if (fs::is_directory(st)) {
      s = addZipDirectory(zip, path, rel);
    } else if (fs::is_regular_file(st)) {
      s = zip.Add(path, rel);
    } else {
      s = Fail("read " + FsPathText(path) + ": not a regular file");
    }
    if (!s) return s;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------

FileHashes GetFileHashes(const std::string& path) {
  // Only regular files have content to hash: opening a FIFO would block and a device may
  // never end. A link is not read through: what it points to is not what was found.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(ToFsPath(path), ec))) return {};
  std::ifstream in;
  // The reads are large, so the stream's own buffer would only add a copy.
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(ToFsPath(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) return {};
  const uintmax_t size = fs::file_size(ToFsPath(path), ec);
  if (!ec && size >= kSplitHashMinBytes) {
    EVP_MD_CTX* ctx[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
    const EVP_MD* methods[3] = {md5Method(), sha1Method(), sha256Method()};
    bool ok = true;
    for (int i = 0; i < 3; ++i) ok = ok && ctx[i] != nullptr && EVP_DigestInit_ex2(ctx[i], methods[i], nullptr) == 1;
    uint64_t total = 0;
    bool md5Ok = true;
    ok = ok && hashSplit(
                   in, [&](const unsigned char* p, size_t n, bool) { md5Ok = md5Ok && EVP_DigestUpdate(ctx[0], p, n) == 1; },
                   ctx[1], ctx[2], total);
    FileHashes hashes;
    if (ok && md5Ok) {
      std::string md5 = finalHex(ctx[0]), sha1 = finalHex(ctx[1]), sha256 = finalHex(ctx[2]);
      if (!md5.empty() && !sha1.empty() && !sha256.empty()) hashes = FileHashes{std::move(md5), std::move(sha1), std::move(sha256)};
    }
    for (EVP_MD_CTX* c : ctx) EVP_MD_CTX_free(c);
    return hashes;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashReadSize]);
  ContentHasher hasher;
  for (;;) {
    size_t got = 0;
    int err = 0;
    if (!readChunk(in, buf.get(), kHashReadSize, got, err)) return {};
    hasher.Update(std::string_view(reinterpret_cast<const char*>(buf.get()), got));
    if (got < kHashReadSize) break;
  }
  return hasher.Final();
}

FileHashes GetFileHashesFromContent(std::string_view content) {
  ContentHasher hasher;
  hasher.Update(content);
  return hasher.Final();
}

// ---------------------------------------------------------------------------------------
// ContentHasher

ContentHasher::ContentHasher() {
  const EVP_MD* methods[3] = {md5Method(), sha1Method(), sha256Method()};
  for (int i = 0; i < 3; ++i) {
    ctx_[i] = EVP_MD_CTX_new();
    if (ctx_[i] == nullptr || EVP_DigestInit_ex2(ctx_[i], methods[i], nullptr) != 1) ok_ = false;
  }
}

ContentHasher::~ContentHasher() {
  for (EVP_MD_CTX* c : ctx_) EVP_MD_CTX_free(c);
}

void ContentHasher::Update(std::string_view bytes) {
  if (!ok_) return;
  // Each slice goes through the three digests in turn while it is still in the core's own
  // cache; a whole large piece would be fetched from memory three times.
  constexpr size_t kSlice = 64 * 1024;
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    size_t len = std::min(kSlice, bytes.size() - off);
    for (EVP_MD_CTX* c : ctx_) {
      if (EVP_DigestUpdate(c, bytes.data() + off, len) != 1) ok_ = false;
    }
  }
}

FileHashes ContentHasher::Final() {
  if (!ok_ || finished_) return {};
  finished_ = true;
  std::string md5 = finalHex(ctx_[0]), sha1 = finalHex(ctx_[1]), sha256 = finalHex(ctx_[2]);
  if (md5.empty() || sha1.empty() || sha256.empty()) return {};
  return FileHashes{std::move(md5), std::move(sha1), std::move(sha256)};
}

// ---------------------------------------------------------------------------------------
// The shared hashing queue

namespace {

// How much of each open file is read at a time: every lane of every worker has one such
// buffer (8 lanes, one worker per core), and SHA-1 and SHA-256 run over each piece while
// it is fresh in the cache.
constexpr size_t kLaneReadSize = 256 * 1024;
// Below this many files in flight a worker runs their MD5s one by one: a call of the lanes
// costs about as much as three streams alone (bench/files_bench, BM_Md5BlocksLanes).
constexpr size_t kLanesWorthIt = 3;

struct HashJob {
  std::string path;
  std::function<void(FileHashes)> done;
};

// One file in a worker's lane: its stream, SHA-1 and SHA-256 contexts, MD5 state, and the
// bytes read but not yet run through MD5 (whole blocks; the stream's padding at the end).
class Lane {
 public:
  Lane() : buf_(new unsigned char[kLaneReadSize + 2 * kMd5BlockSize + 72]) {
    sha_[0] = EVP_MD_CTX_new();
    sha_[1] = EVP_MD_CTX_new();
  }
  ~Lane() {
    for (EVP_MD_CTX* c : sha_) EVP_MD_CTX_free(c);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  bool active() const { return active_; }

  // Takes a job; false (and the job answered with empty digests) when the file cannot be
  // opened or is not a regular file (a link is not read through).
  bool Start(HashJob job) {
    job_ = std::move(job);
    std::error_code ec;
    bool ok = fs::is_regular_file(fs::symlink_status(ToFsPath(job_.path), ec)) && sha_[0] != nullptr && sha_[1] != nullptr &&
              EVP_DigestInit_ex2(sha_[0], sha1Method(), nullptr) == 1 &&
              EVP_DigestInit_ex2(sha_[1], sha256Method(), nullptr) == 1;
    if (ok) {
      in_ = std::ifstream();
      in_.rdbuf()->pubsetbuf(nullptr, 0);  // the reads are large: no second buffer
      in_.open(ToFsPath(job_.path), std::ios::in | std::ios::binary);
      ok = in_.is_open();
    }
    if (!ok) {
      finish({});
      return false;
    }
    md5_ = Md5State{};
    size_ = fs::file_size(ToFsPath(job_.path), ec);
    if (ec) size_ = 0;
    total_ = 0;
    pos_ = end_ = 0;
    eof_ = false;
    active_ = true;
    return true;
  }

  // Makes at least one whole block available, reading on when needed; false after a read
  // failure (the job is then answered with empty digests).
  bool Fill() {
    if (eof_ || end_ - pos_ >= kMd5BlockSize) return true;
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    size_t got = 0;
    int err = 0;
    if (!readChunk(in_, buf_.get() + end_, kLaneReadSize, got, err)) {
      finish({});
      return false;
    }
    for (EVP_MD_CTX* c : sha_) {
      if (EVP_DigestUpdate(c, buf_.get() + end_, got) != 1) {
        finish({});
        return false;
      }
    }
    end_ += got;
    total_ += got;
    if (got < kLaneReadSize) {
      eof_ = true;
      end_ += Md5Padding(total_, buf_.get() + end_);
    }
    return true;
  }

  // True when what is left of the file is large enough to be worth two threads, and every
  // byte read so far has been through all three digests.
  bool SplitWorthIt() const { return !eof_ && pos_ == end_ && size_ > total_ && size_ - total_ >= kSplitHashMinBytes; }

  // Hashes the rest of the file on two threads (hashSplit) and answers the job.
  void RunSplit() {
    auto md5 = [&](const unsigned char* p, size_t n, bool last) {
      Md5Blocks(md5_, p, n / kMd5BlockSize);
      if (!last) return;
      // The last partial block and the padding.
      unsigned char tail[2 * kMd5BlockSize + 72];
      const size_t rest = n % kMd5BlockSize;
      std::memcpy(tail, p + n - rest, rest);
      const size_t padded = rest + Md5Padding(total_, tail + rest);
      Md5Blocks(md5_, tail, padded / kMd5BlockSize);
    };
    if (!hashSplit(in_, md5, sha_[0], sha_[1], total_)) {
      finish({});
      return;
    }
    eof_ = true;
    pos_ = end_ = 0;
    Advance(0);
  }

  size_t blocks() const { return (end_ - pos_) / kMd5BlockSize; }
  const unsigned char* data() const { return buf_.get() + pos_; }
  Md5State& md5() { return md5_; }

  // Marks `n` blocks as hashed; answers the job once the whole stream is.
  void Advance(size_t n) {
    pos_ += n * kMd5BlockSize;
    if (!eof_ || pos_ < end_) return;
    std::string sha1 = finalHex(sha_[0]), sha256 = finalHex(sha_[1]);
    if (sha1.empty() || sha256.empty()) {
      finish({});
      return;
    }
    finish(FileHashes{Md5Hex(md5_), std::move(sha1), std::move(sha256)});
  }

 private:
  void finish(FileHashes hashes) {
    active_ = false;
    in_.close();
    auto done = std::move(job_.done);
    job_ = {};
    if (done) done(std::move(hashes));
  }

  std::unique_ptr<unsigned char[]> buf_;
  EVP_MD_CTX* sha_[2] = {nullptr, nullptr};
  HashJob job_;
  std::ifstream in_;
  Md5State md5_;
  uint64_t size_ = 0;  // of the file when it was opened
  uint64_t total_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool active_ = false;
};

class HashQueue {
 public:
  HashQueue() {
    const size_t workers = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < workers; ++i) std::thread([this] { workerLoop(); }).detach();
  }

  void Submit(HashJob job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  // Waits for a job when `wait`, else takes one only if it is already there.
  bool take(HashJob& job, bool wait) {
    std::unique_lock lock(mu_);
    if (wait) ready_.wait(lock, [&] { return !jobs_.empty(); });
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }

  bool pending() {
    std::lock_guard lock(mu_);
    return !jobs_.empty();
  }

  void workerLoop() {
    // Without lanes that run together one file at a time is as fast, and needs one buffer.
    const size_t width = Md5LanesRunTogether() ? kMd5Lanes : 1;
    std::vector<std::unique_ptr<Lane>> lanes;
    for (size_t i = 0; i < width; ++i) lanes.push_back(std::make_unique<Lane>());
    size_t inFlight = 0;
    for (;;) {
      for (auto& lane : lanes) {
        if (lane->active()) continue;
        HashJob job;
        if (!take(job, inFlight == 0)) break;
        if (lane->Start(std::move(job))) ++inFlight;
      }
      if (inFlight == 0) continue;

      // A large file alone in this worker, with nothing waiting: its digests are split
      // across two threads rather than leaving the other core idle.
      if (inFlight == 1 && !pending()) {
        for (auto& lane : lanes) {
          if (lane->active() && lane->SplitWorthIt()) {
            lane->RunSplit();
            --inFlight;
          }
        }
        if (inFlight == 0) continue;
      }

      size_t common = SIZE_MAX;
      for (auto& lane : lanes) {
        if (!lane->active()) continue;
        if (!lane->Fill()) {
          --inFlight;
          continue;
        }
        common = std::min(common, lane->blocks());
      }
      if (inFlight == 0) continue;

      if (inFlight >= kLanesWorthIt && width == kMd5Lanes) {
        std::array<Md5State, kMd5Lanes> states;
        std::array<const unsigned char*, kMd5Lanes> data{};
        for (size_t i = 0; i < kMd5Lanes; ++i) {
          if (!lanes[i]->active()) continue;
          states[i] = lanes[i]->md5();
          data[i] = lanes[i]->data();
        }
        Md5BlocksLanes(states, data, common);
        for (size_t i = 0; i < kMd5Lanes; ++i) {
          if (data[i] == nullptr) continue;
          lanes[i]->md5() = states[i];
          lanes[i]->Advance(common);
          if (!lanes[i]->active()) --inFlight;
        }
      } else {
        for (auto& lane : lanes) {
          if (!lane->active()) continue;
          const size_t n = lane->blocks();
          Md5Blocks(lane->md5(), lane->data(), n);
          lane->Advance(n);
          if (!lane->active()) --inFlight;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<HashJob> jobs_;
};

HashQueue& hashQueue() {
  // Never destroyed: its workers run until the process ends.
  static auto* queue = new HashQueue();
  return *queue;
}

}  // namespace

void SetTempNameSourceForTesting(std::function<std::string()> source) { tempNameSource() = std::move(source); }

void HashFileQueued(std::string path, std::function<void(FileHashes)> done) {
  hashQueue().Submit(HashJob{std::move(path), std::move(done)});
}

bool IsValidFilePath(const std::string& path) {
  std::error_code ec;
  (void)fs::status(ToFsPath(path), ec);
  return !ec;
}

Result<std::string> CreateTempWorkingDir(const std::string& parent, const std::string& prefix) {
  fs::path base = tempBase(parent);
  for (int i = 0; i < kTempNameAttempts; ++i) {
    // Readable by the owner only (0700, an owner-only DACL on Windows): the directory
    // holds archives of the user's extensions and copies of downloaded files.
    std::string path = FsPathText(base / ToFsPath(prefix + tempName()));
    auto created = platform::CreatePrivateDirectory(path);
    if (!created) return Fail("Error while creating temp dir: " + created.error().message());
    if (*created) return path;
  }
  return Fail("Error while creating temp dir: no free name in " + FsPathText(base) + " after " +
              std::to_string(kTempNameAttempts) + " attempts");
}

Result<std::string> CreateTempFileWithExt(const std::string& dir, const std::string& ext) {
  auto work = BeginFileWork();  // no new file once the run has stopped its file work
  if (!work) return Fail(FileWorkRefused());
  fs::path base = tempBase(dir);
  for (int i = 0; i < kTempNameAttempts; ++i) {
    // The final name itself is created exclusively: nothing another task or user put
    // there is opened, replaced or renamed over.
    std::string path = FsPathText(base / ToFsPath(tempName() + ext));
    auto created = platform::CreateExclusiveFile(path);
    if (!created) return std::unexpected(created.error());
    if (*created) return path;
  }
  return Fail("open " + FsPathText(base) + ": no free name after " + std::to_string(kTempNameAttempts) + " attempts");
}

namespace {

// Path components without empty elements (a trailing separator gives one).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& element : p)
    if (!element.empty()) out.push_back(element);
  return out;
}

bool isStrictlyBelow(const fs::path& child, const fs::path& dir) {
  const auto c = components(child);
  const auto d = components(dir);
  if (c.size() <= d.size()) return false;
  return std::equal(d.begin(), d.end(), c.begin());
}

}  // namespace

Result<std::string> ConfinedPath(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return Fail("an empty path names nothing");
  std::error_code ec;
  fs::path p = fs::absolute(ToFsPath(path), ec);
  if (ec) return Fail(path + ": " + ec.message());
  // A trailing separator names the same entry.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (!p.has_relative_path()) return Fail("it names the root of the file system");

  // The directories that hold the entry are resolved as the file system resolves them, a
  // link before the ".." that follows it. The entry itself is kept: a removal takes a link
  // there as the link. Only a last "." or ".." names its directory through resolution.
  fs::path resolved;
  const fs::path name = p.filename();
  if (name == "." || name == "..") {
    resolved = fs::weakly_canonical(p, ec);
  } else {
    resolved = fs::weakly_canonical(p.parent_path(), ec) / name;
  }
  if (ec) return Fail(path + ": " + ec.message());
  for (const std::string& root : roots) {
    std::error_code rootEc;
    const fs::path absoluteRoot = fs::absolute(ToFsPath(root), rootEc);
    if (rootEc) continue;
    const fs::path resolvedRoot = fs::weakly_canonical(absoluteRoot, rootEc);
    if (rootEc) continue;
    if (isStrictlyBelow(resolved, resolvedRoot)) return FsPathText(resolved);
  }
  return Fail("it resolves to " + FsPathText(resolved));
}

Status DeleteDirectory(const std::string& path) {
  // remove_all never follows a link: a link inside the tree, or the path itself when it
  // is one, is removed as a link and its target is left alone.
  std::error_code ec;
  fs::remove_all(ToFsPath(path), ec);
  if (ec) {
    std::string message = "remove " + path + ": " + ec.message();
    LogError(message);
    return Fail(std::move(message));
  }
  return {};
}

namespace {

// ---------------------------------------------------------------------------------------
// gzip in chunks compressed side by side

// The source is cut into chunks compressed independently on the compression pool at level
// 9, each given the 32 KiB before it as its dictionary (what deflate could refer back to in
// one long stream) and ended with a sync flush, the last with the stream's end: the chunks'
// outputs, written in order, are one deflate stream. The CRC-32s of the chunks are joined
// (crc32_combine). Each chunk's flush and window edge cost a few bytes: 256 KiB chunks keep
// the output within a few tenths of a percent of one long stream's.
constexpr size_t kGzipChunk = kGzipChunkSize;
constexpr size_t kDeflateWindow = 32 * 1024;

// Chunks in flight at once across the whole process (each holds its input and then its
// output, about half a MiB): memory stays flat however many samples are compressed at
// the same time. Two per worker keep the workers busy while the callers write.
class GzipChunkSlots {
 public:
  static GzipChunkSlots& Get() {
    static auto* slots = new GzipChunkSlots(2 * std::max(1u, std::thread::hardware_concurrency()) + 2);
    return *slots;
  }
  bool TryTake() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Take() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  explicit GzipChunkSlots(size_t n) : free_(n) {}
  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
};

struct GzipChunk {
  std::vector<unsigned char> in;  // the window (up to 32 KiB before the chunk), then the chunk
  size_t window = 0;
  size_t size = 0;  // of the chunk itself
  bool last = false;
  // Set by the worker, read by the caller once `done` (under the call's lock):
  std::vector<unsigned char> out;
  uint32_t crc = 0;
  bool failed = false;
  bool done = false;
};

struct GzipCall {
  std::mutex mu;
  std::condition_variable doneCv;
  size_t running = 0;
};

void compressGzipChunk(const std::shared_ptr<GzipCall>& call, const std::shared_ptr<GzipChunk>& c) {
  const unsigned char* data = c->in.data() + c->window;
  std::vector<unsigned char> out;
  out.reserve(c->size / 2 + 1024);
  Deflater& deflater = workerDeflater(Z_BEST_COMPRESSION);
  bool ok = deflater.Reset() && (c->window == 0 || deflater.SetDictionary(c->in.data(), c->window)) &&
            deflater.Run(data, c->size, c->last ? Z_FINISH : Z_SYNC_FLUSH, [&](const unsigned char* p, size_t n) {
              out.insert(out.end(), p, p + n);
              return true;
            });
  const uint32_t crc = static_cast<uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, c->size));
  std::vector<unsigned char>().swap(c->in);  // the input is no longer needed
  std::lock_guard lock(call->mu);
  c->out = std::move(out);
  c->crc = crc;
  c->failed = !ok;
  c->done = true;
  --call->running;
  call->doneCv.notify_all();
}

// Reads the source chunk by chunk, hands the chunks to the pool and writes their outputs
// in order through `sink`, joining their CRC-32s.
class GzipPipeline {
 public:
  GzipPipeline() : call_(std::make_shared<GzipCall>()) {}
  GzipPipeline(const GzipPipeline&) = delete;
  GzipPipeline& operator=(const GzipPipeline&) = delete;
  // Every chunk handed to the pool has returned, and its slot is given back.
  ~GzipPipeline() {
    std::unique_lock lock(call_->mu);
    call_->doneCv.wait(lock, [&] { return call_->running == 0; });
    for (size_t i = 0; i < inFlight_.size(); ++i) GzipChunkSlots::Get().Give();
  }

  // `read(buf, n, got) -> Status` fills up to n bytes; `sink(p, n) -> Status` writes.
  template <typename Read, typename Sink>
  Status Run(Read&& read, Sink&& sink) {
    std::vector<unsigned char> window;
    for (bool last = false; !last;) {
      // A slot for the next chunk; while none is free, this call's own oldest chunk is
      // written (its slot then frees), so callers never wait on each other for ever.
      while (!GzipChunkSlots::Get().TryTake()) {
        if (inFlight_.empty()) {
          GzipChunkSlots::Get().Take();
          break;
        }
        if (auto s = writeNext(sink); !s) return s;
      }
      auto c = std::make_shared<GzipChunk>();
      c->in.resize(window.size() + kGzipChunk);
      std::copy(window.begin(), window.end(), c->in.begin());
      c->window = window.size();
      size_t got = 0;
      Status r = read(c->in.data() + c->window, kGzipChunk, got);
      if (!r) {
        GzipChunkSlots::Get().Give();
        return r;
      }
      c->size = got;
      c->last = last = got < kGzipChunk;
      c->in.resize(c->window + got);
      total_ += got;
      const size_t keep = std::min(kDeflateWindow, c->in.size());
      window.assign(c->in.end() - static_cast<std::ptrdiff_t>(keep), c->in.end());
      {
        std::lock_guard lock(call_->mu);
        ++call_->running;
      }
      inFlight_.push_back(c);
      compressionPool().Submit([call = call_, c] { compressGzipChunk(call, c); });
    }
    while (!inFlight_.empty()) {
      if (auto s = writeNext(sink); !s) return s;
    }
    return {};
  }

  uint32_t crc() const { return crc_; }
  uint64_t total() const { return total_; }

 private:
  template <typename Sink>
  Status writeNext(Sink&& sink) {
    std::shared_ptr<GzipChunk> c = inFlight_.front();
    {
      std::unique_lock lock(call_->mu);
      call_->doneCv.wait(lock, [&] { return c->done; });
    }
    inFlight_.pop_front();
    GzipChunkSlots::Get().Give();
    if (c->failed) return Fail("gzip: deflate failed");
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, c->crc, static_cast<z_off_t>(c->size)));
    return sink(c->out.data(), c->out.size());
  }

  std::shared_ptr<GzipCall> call_;
  std::deque<std::shared_ptr<GzipChunk>> inFlight_;
  uint32_t crc_ = static_cast<uint32_t>(crc32_z(0L, Z_NULL, 0));
  uint64_t total_ = 0;
};

}  // namespace

Status CompressFileGzip(const std::string& source, const std::string& destination) {
  if (!ToFsPath(source).is_absolute() || !ToFsPath(destination).is_absolute())
    return Fail("The source [" + source + "] and destination [" + destination + "] must be absolute paths");
  auto work = BeginFileWork();  // held until the destination is written and closed
  if (!work) return Fail(FileWorkRefused());

  auto failed = [](std::string message) -> Status {
    LogError(message);
    return Fail(std::move(message));
  };

  // The source is read only when it is a regular file itself: a link is never read
  // through (the sample would be whatever it points to), a FIFO would block.
  std::error_code ec;
  const fs::file_status kind = fs::symlink_status(ToFsPath(source), ec);
  if (ec) return failed("open " + source + ": " + ec.message());
  if (fs::is_symlink(kind)) return failed("open " + source + ": a symbolic link, which is not read through");
  if (!fs::is_regular_file(kind)) return failed("open " + source + ": not a regular file");

  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  in.open(ToFsPath(source), std::ios::in | std::ios::binary);
  if (!in.is_open()) return failed("open " + source + ": " + errnoText(errno));
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  out.open(ToFsPath(destination), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return failed("open " + destination + ": " + errnoText(errno));

  // From here on the destination is this call's: every write counts, the last ones too (the
  // deflate data held back until the stream is finished, the trailer, the close), and after
  // any failure the partial file goes, so that no caller can take it for a whole sample.
  int writeErr = 0;
  auto sink = [&](const unsigned char* p, size_t n) {
    errno = 0;
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (out) return true;
    writeErr = errno;
    return false;
  };
  auto writeFailed = [&] { return "write " + destination + ": " + errnoText(writeErr); };
  Status written = [&]() -> Status {
    // No name, comment, extra field or header checksum; time 0; XFL 2 (best compression);
    // OS 255 (unknown). Fixed so that the same content always gives the same sample bytes.
    static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};
    if (!sink(kHeader, sizeof kHeader)) return Fail(writeFailed());

    GzipPipeline pipeline;
    auto read = [&](unsigned char* buf, size_t n, size_t& got) -> Status {
      int err = 0;
      if (!readChunk(in, buf, n, got, err)) return Fail("read " + source + ": " + errnoText(err));
      return {};
    };
    auto write = [&](const unsigned char* p, size_t n) -> Status {
      if (!sink(p, n)) return Fail(writeFailed());
      return {};
    };
    if (auto s = pipeline.Run(read, write); !s) return s;
    const uint32_t crc = pipeline.crc();
    const uint64_t total = pipeline.total();
    unsigned char trailer[8];
    putLE(trailer, static_cast<uint32_t>(crc), 4);
    putLE(trailer + 4, static_cast<uint32_t>(total), 4);  // ISIZE: the size modulo 2^32
    if (!sink(trailer, sizeof trailer)) return Fail(writeFailed());
    errno = 0;
    out.close();
    if (out.fail()) return Fail("close " + destination + ": " + errnoText(errno));
    return {};
  }();
  if (!written) {
    out.close();
    std::error_code removed;
    fs::remove(ToFsPath(destination), removed);
    return failed(written.error().message());
  }
  return {};
}

namespace {

Status zipArchive(const std::string& source, const std::string& destination, ContentHasher* hasher) {
  auto work = BeginFileWork();  // held until the archive is finished and closed
  if (!work) return Fail(FileWorkRefused());
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  out.open(ToFsPath(destination), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return Fail("open " + destination + ": " + errnoText(errno));

  // From here on the destination is this call's: after any failure (of the walk, of a
  // write, of the close) it goes, so that no caller can take a part for a whole archive.
  Status written = [&]() -> Status {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(ToFsPath(source), ec);
    if (ec) return Fail("lstat " + source + ": " + ec.message());
    if (!fs::is_directory(st)) return Fail("ZipArchiveDirectory expects a directory as source");
    ZipWriter zip(out, hasher);
    ZipPipeline pipeline(zip);
    // The members found before a failure of the walk come first: an error of theirs is
    // the archive's, as when they were written one by one.
    Status walked = addZipDirectory(pipeline, ToFsPath(source), "");
    if (auto drained = pipeline.Drain(); !drained) return drained;
    if (!walked) return walked;
    if (auto finished = zip.Finish(); !finished) return finished;
    errno = 0;
    out.close();
    if (out.fail()) return Fail("ZipArchiveDirectory: close " + destination + ": " + errnoText(errno));
    return {};
  }();
  if (!written) {
    out.close();
    std::error_code removed;
    fs::remove(ToFsPath(destination), removed);
  }
  return written;
}

}  // namespace

Status ZipArchiveDirectory(const std::string& source, const std::string& destination) {
  return zipArchive(source, destination, nullptr);
}

Result<FileHashes> ZipArchiveDirectoryHashed(const std::string& source, const std::string& destination) {
  ContentHasher hasher;
  if (auto st = zipArchive(source, destination, &hasher); !st) return std::unexpected(st.error());
  FileHashes hashes = hasher.Final();
  if (hashes.MD5.empty()) {
    std::error_code removed;
    fs::remove(ToFsPath(destination), removed);
    return Fail("ZipArchiveDirectory: the digests of " + destination + " could not be computed");
  }
  return hashes;
}

}  // namespace utils
