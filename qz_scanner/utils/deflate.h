// What the ZIP writer and the gzip writer share: raw deflate streams, the deflate state of
// each compression worker (utils::CompressionPool, executors.h), and little-endian fields.
// Not for other callers: they use ZipArchiveDirectory and CompressFileGzip.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "qz_scanner/base/error.h"

namespace utils::deflate_detail {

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

// The deflate stream of the calling worker for `level` (5 or Z_BEST_COMPRESSION), made on
// first use and reused (reset) for every stream after: a deflate state is a few hundred KiB
// to set up.
Deflater& workerDeflater(int level);

// Ends an output file this call opened as `out` and wrote: `written` is the outcome of the
// writes. After them the file is closed, a failed close reading "<context>close <destination>:
// <reason>"; after either failure the partial file is removed, so that no caller can take a
// part for a whole archive or sample.
base::Status FinishOutput(std::ofstream& out, const std::string& destination, base::Status written,
                          std::string_view context = "");

// Writes the low `bytes` bytes of `v` to `p`, least significant first.
inline void putLE(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace utils::deflate_detail
