// The scanner's heavy file work, one operation per run, for bench/run to time beside peer
// programs doing the same byte work (wall time and peak memory come from /usr/bin/time):
//
//   work_bench zip SRC_DIR DEST          ZipArchiveDirectoryHashed (the Chrome scanner's call)
//   work_bench zip1 SRC_DIR              the same members deflated at level 5 one after the
//                                        other on one thread with zlib, output discarded
//   work_bench gzip SRC DEST             CompressFileGzip (a sample)
//   work_bench hash DIR                  the digests of every regular file below DIR through
//                                        HashFileQueued (the downloads scanner's path)
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/gzip_writer.h"
#include "qz_scanner/utils/hash_queue.h"
#include "qz_scanner/utils/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// Regular files below `dir` in the archive's walk order.
void walk(const fs::path& dir, std::vector<fs::path>& out) {
  (void)utils::WalkTree(dir.string(), [&](const utils::WalkEntry& entry, const utils::Status&) -> utils::Status {
    if (entry.Info.Kind == platform::FileKind::kRegular) out.push_back(entry.Path);
    return {};
  });
}

int zipOneThread(const fs::path& src) {
  std::vector<fs::path> files;
  walk(src, files);
  z_stream zs{};
  if (deflateInit2(&zs, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  std::vector<unsigned char> in(64 * 1024), out(64 * 1024);
  uint64_t total = 0;
  for (const auto& p : files) {
    deflateReset(&zs);
    std::ifstream f(p, std::ios::binary);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      f.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
      const size_t got = static_cast<size_t>(f.gcount());
      crc = crc32_z(crc, in.data(), got);
      const bool last = got < in.size();
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(got);
      int rc;
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        total += out.size() - zs.avail_out;
      } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
      if (last) break;
    }
    (void)crc;
  }
  deflateEnd(&zs);
  std::printf("%zu members, %llu compressed bytes\n", files.size(), static_cast<unsigned long long>(total));
  return 0;
}

int hashTree(const fs::path& dir) {
  std::vector<fs::path> files;
  walk(dir, files);
  std::mutex mu;
  std::condition_variable cv;
  size_t left = files.size(), failed = 0;
  for (const auto& p : files) {
    utils::HashFileQueued(p.string(), [&](utils::FileHashes h) {
      std::lock_guard lock(mu);
      if (h.MD5.empty()) ++failed;
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
  std::printf("%zu files hashed, %zu failed\n", files.size(), failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "zip" && argc == 4) {
    auto h = utils::ZipArchiveDirectoryHashed(argv[2], argv[3]);
    if (!h) {
      std::fprintf(stderr, "zip: %s\n", h.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", h->SHA256.c_str());
    return 0;
  }
  if (op == "zip1" && argc == 3) return zipOneThread(argv[2]);
  if (op == "gzip" && argc == 4) {
    auto st = utils::CompressFileGzip(fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string());
    if (!st) {
      std::fprintf(stderr, "gzip: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (op == "hash" && argc == 3) return hashTree(argv[2]);
  std::fprintf(stderr, "usage: work_bench zip SRC DEST | zip1 SRC | gzip SRC DEST | hash DIR\n");
  return 2;
}
