#include "qz_scanner/utils/gzip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/utils/deflate.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/thread_pool.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

namespace fs = std::filesystem;
using namespace deflate_detail;

namespace {

// The source is cut into chunks compressed independently on the compression pool at level
// 9, each given the 32 KiB before it as its dictionary (what deflate could refer back to in
// one long stream) and ended with a sync flush, the last with the stream's end: the chunks'
// outputs, written in order, are one deflate stream. The CRC-32s of the chunks are joined
// (crc32_combine). Each chunk's flush and window edge cost a few bytes: 256 KiB chunks keep
// the output within a few tenths of a percent of one long stream's.
constexpr size_t kGzipChunk = kGzipChunkSize;
constexpr size_t kDeflateWindow = 32 * 1024;

// Chunks in flight at once across the whole process (GzipChunksInFlight, executors.h):
// memory stays flat however many samples are compressed at the same time. Never
// destroyed: a caller may still hold a slot while the process exits.
class GzipChunkSlots {
 public:
  static GzipChunkSlots& Get() {
    static base::NoDestructor<GzipChunkSlots> slots(GzipChunksInFlight());
    return *slots;
  }
  explicit GzipChunkSlots(size_t n) : free_(n) {}
  bool TryTake() {
    base::MutexLock lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void Take() {
    base::MutexLock lock(mu_);
    while (free_ == 0) freed_.Wait(mu_);
    --free_;
  }
  void Give() {
    {
      base::MutexLock lock(mu_);
      ++free_;
    }
    freed_.NotifyOne();
  }

 private:
  base::Mutex mu_;
  base::CondVar freed_;
  size_t free_ GUARDED_BY(mu_);
};

struct GzipChunk {
  std::vector<unsigned char> in;  // the window (up to 32 KiB before the chunk), then the chunk
  size_t window = 0;
  size_t size = 0;  // of the chunk itself
  bool last = false;
  // Set by the worker, read by the caller once `done` (under the call's lock, which the
  // analysis cannot name from here: the worker writes them before it sets `done`, the
  // caller reads them only after it saw `done`):
  std::vector<unsigned char> out;
  uint32_t crc = 0;
  bool failed = false;
  bool done = false;
};

struct GzipCall {
  base::Mutex mu;
  base::CondVar doneCv;
  size_t running GUARDED_BY(mu) = 0;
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
  base::MutexLock lock(call->mu);
  c->out = std::move(out);
  c->crc = crc;
  c->failed = !ok;
  c->done = true;
  --call->running;
  call->doneCv.NotifyAll();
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
    base::MutexLock lock(call_->mu);
    while (call_->running != 0) call_->doneCv.Wait(call_->mu);
    for (size_t i = 0; i < inFlight_.size(); ++i) GzipChunkSlots::Get().Give();
  }

  // `read(buf, n, got) -> Status` fills up to n bytes; `sink(p, n) -> Status` writes.
  template <typename Read, typename Sink>
  base::Status Run(Read&& read, Sink&& sink) {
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
      base::Status r = read(c->in.data() + c->window, kGzipChunk, got);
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
        base::MutexLock lock(call_->mu);
        ++call_->running;
      }
      inFlight_.push_back(c);
      CompressionPool().Submit([call = call_, c] { compressGzipChunk(call, c); });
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
  base::Status writeNext(Sink&& sink) {
    std::shared_ptr<GzipChunk> c = inFlight_.front();
    {
      base::MutexLock lock(call_->mu);
      while (!c->done) call_->doneCv.Wait(call_->mu);
    }
    inFlight_.pop_front();
    GzipChunkSlots::Get().Give();
    if (c->failed) return base::Fail("gzip: deflate failed");
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, c->crc, static_cast<z_off_t>(c->size)));
    return sink(c->out.data(), c->out.size());
  }

  std::shared_ptr<GzipCall> call_;
  std::deque<std::shared_ptr<GzipChunk>> inFlight_;
  uint32_t crc_ = static_cast<uint32_t>(crc32_z(0L, Z_NULL, 0));
  uint64_t total_ = 0;
};

}  // namespace

base::Status CompressFileGzip(const std::string& source, const std::string& destination) {
  if (!ToFsPath(source).is_absolute() || !ToFsPath(destination).is_absolute())
    return base::Fail("The source [" + source + "] and destination [" + destination + "] must be absolute paths");

  auto failed = [](std::string message) -> base::Status {
    LogError(message);
    return base::Fail(std::move(message));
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
  if (!in.is_open()) return failed("open " + source + ": " + ErrnoText(errno));
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  out.open(ToFsPath(destination), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return failed("open " + destination + ": " + ErrnoText(errno));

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
  auto writeFailed = [&] { return "write " + destination + ": " + ErrnoText(writeErr); };
  base::Status written = [&]() -> base::Status {
    // No name, comment, extra field or header checksum; time 0; XFL 2 (best compression);
    // OS 255 (unknown). Fixed so that the same content always gives the same sample bytes.
    static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};
    if (!sink(kHeader, sizeof kHeader)) return base::Fail(writeFailed());

    GzipPipeline pipeline;
    auto read = [&](unsigned char* buf, size_t n, size_t& got) -> base::Status {
      int err = 0;
      if (!ReadChunk(in, buf, n, got, err)) return base::Fail("read " + source + ": " + ErrnoText(err));
      return {};
    };
    auto write = [&](const unsigned char* p, size_t n) -> base::Status {
      if (!sink(p, n)) return base::Fail(writeFailed());
      return {};
    };
    if (auto s = pipeline.Run(read, write); !s) return s;
    const uint32_t crc = pipeline.crc();
    const uint64_t total = pipeline.total();
    unsigned char trailer[8];
    putLE(trailer, static_cast<uint32_t>(crc), 4);
    putLE(trailer + 4, static_cast<uint32_t>(total), 4);  // ISIZE: the size modulo 2^32
    if (!sink(trailer, sizeof trailer)) return base::Fail(writeFailed());
    return {};
  }();
  if (auto finished = FinishOutput(out, destination, std::move(written)); !finished) {
    return failed(finished.error().message());
  }
  return {};
}

}  // namespace utils
