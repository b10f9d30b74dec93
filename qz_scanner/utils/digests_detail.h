// What the digests (digests.cpp) and the hash queue (hash_queue.cpp) share: the digest
// methods, the final step, and the hashing of one large file on two threads. Not for other
// callers: they use GetFileHashes, ContentHasher or HashFileQueued.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    if (!ReadChunk(in, p, kSplitPiece, got, err)) {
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

}  // namespace utils::digest_detail
