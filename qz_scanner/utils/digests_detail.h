// What the digests (digests.cpp) and the hash queue (hash_queue.cpp) share: the digest
// methods, the final step, and the hashing of one large file on two threads. Not for other
// callers: they use GetFileHashes, ContentHasher or HashFileQueued.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/utils/file_read.h"

namespace utils::digest_detail {

// The digest methods, fetched once for the process.
const EVP_MD* md5Method();
const EVP_MD* sha1Method();
const EVP_MD* sha256Method();

// The digest a context has reached, in hexadecimal; empty on a failure of the library.
std::string finalHex(EVP_MD_CTX* ctx);

// A file at least this large is hashed on two threads: MD5 on the caller's, SHA-1 and
// SHA-256 on a helper, over one read of the file. MD5 is the slowest of the three, and
// the other two together cost about as much, so one large file takes about half the time
// it takes on one core (a thread costs a few tens of microseconds beside milliseconds of
// hashing).
constexpr uint64_t kSplitHashMinBytes = 4u << 20;
// The shared read buffers: a ring of pieces, each a whole number of MD5 blocks.
constexpr size_t kSplitPiece = 512 * 1024;
constexpr size_t kSplitRing = 4;

// What the reading thread and the helper of hashSplit share. A piece of the ring belongs to
// the reader until `produced` passes it, then to the helper until `hashed` passes it.
struct SplitProgress {
  base::Mutex mu;
  base::CondVar cv;
  size_t produced GUARDED_BY(mu) = 0;
  size_t hashed GUARDED_BY(mu) = 0;
  bool end GUARDED_BY(mu) = false;
  bool shaOk GUARDED_BY(mu) = true;
};

// Reads the rest of `in` once, piece by piece, through the ring: `md5(data, n, last)` runs
// on the calling thread, SHA-1 and SHA-256 on a helper thread over the same buffers; a
// buffer is read into again once both are done with it. `total` counts the bytes read (it
// is up to date when `md5` sees them). False on a read or digest failure.
template <typename Md5Step>
bool hashSplit(std::ifstream& in, Md5Step&& md5, EVP_MD_CTX* sha1, EVP_MD_CTX* sha256, uint64_t& total) {
  std::unique_ptr<unsigned char[]> ring(new unsigned char[kSplitRing * kSplitPiece]);
  std::array<size_t, kSplitRing> lengths{};
  SplitProgress st;
  std::thread helper([&] {
    for (size_t j = 0;; ++j) {
      {
        base::MutexLock lock(st.mu);
        while (st.produced <= j && !st.end) st.cv.Wait(st.mu);
        if (st.produced <= j) return;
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
        base::MutexLock lock(st.mu);
        if (!ok) st.shaOk = false;
        st.hashed = j + 1;
      }
      st.cv.NotifyAll();
    }
  });
  bool readOk = true;
  for (size_t i = 0;; ++i) {
    {
      base::MutexLock lock(st.mu);
      while (i >= kSplitRing && st.hashed + kSplitRing <= i) st.cv.Wait(st.mu);
    }
    unsigned char* p = ring.get() + (i % kSplitRing) * kSplitPiece;
    size_t got = 0;
    int err = 0;
    if (!ReadChunk(in, p, kSplitPiece, got, err)) {
      readOk = false;
      break;
    }
    lengths[i % kSplitRing] = got;
    total += got;
    const bool last = got < kSplitPiece;
    {
      base::MutexLock lock(st.mu);
      st.produced = i + 1;
    }
    st.cv.NotifyAll();
    md5(p, got, last);
    if (last) break;
  }
  {
    base::MutexLock lock(st.mu);
    st.end = true;
  }
  st.cv.NotifyAll();
  helper.join();
  base::MutexLock lock(st.mu);
  return readOk && st.shaOk;
}

}  // namespace utils::digest_detail
