#include "qz_scanner/utils/hash_queue.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/utils/digests_detail.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/md5_lanes.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

namespace fs = std::filesystem;
using namespace digest_detail;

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
    if (!ReadChunk(in_, buf_.get() + end_, kLaneReadSize, got, err)) {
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
  HashQueue() { workers_ = startWorkers(HashQueueWorkers()); }

  void Submit(HashJob job) {
    if (workers_ == 0) {
      // No worker could start: the caller hashes the file itself.
      auto done = std::move(job.done);
      if (done) done(GetFileHashes(job.path));
      return;
    }
    base::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    ready_.NotifyOne();
  }

 private:
  // The workers that started; set by the constructor, before the queue is shared.
  size_t workers_ = 0;

  // Starts `n` workers (StartDetachedTask), which run until the process ends; returns how
  // many started.
  size_t startWorkers(size_t n) {
    size_t started = 0;
    for (size_t i = 0; i < n; ++i) {
      if (auto st = StartDetachedTask("A hash queue worker", [this] { workerLoop(); }); st) {
        ++started;
      } else {
        LogError(st.error().message());
      }
    }
    return started;
  }

  // Waits for a job when `wait`, else takes one only if it is already there.
  bool take(HashJob& job, bool wait) {
    base::MutexLock lock(mu_);
    if (wait) {
      while (jobs_.empty()) ready_.Wait(mu_);
    }
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }

  bool pending() {
    base::MutexLock lock(mu_);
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

  base::Mutex mu_;
  base::CondVar ready_;
  std::deque<HashJob> jobs_ GUARDED_BY(mu_);
};

HashQueue& hashQueue() {
  // Never destroyed: its workers run until the process ends.
  static base::NoDestructor<HashQueue> queue;
  return *queue;
}

}  // namespace

void HashFileQueued(std::string path, std::function<void(FileHashes)> done) {
  hashQueue().Submit(HashJob{std::move(path), std::move(done)});
}

}  // namespace utils
