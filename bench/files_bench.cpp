// Throughput of the file utilities on the scanners' hot paths: the three digests of a
// large download, and the archive of an extension directory.
//
// Rates are per second of the process's CPU time (user and system, so the kernel's copy
// of every read is paid for), the measure `openssl speed` uses too: on a machine shared
// with builds, wall-clock rates mostly measure the neighbours. The wall-clock times are
// in the output beside them.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/md5_lanes.h"
#include "qz_scanner/utils/work_files.h"
#include "qz_scanner/utils/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// One scratch directory for the whole run, removed at exit.
class Scratch {
 public:
  static Scratch& Get() {
    static Scratch s;
    return s;
  }
  const fs::path& path() const { return path_; }

 private:
  Scratch() {
    auto dir = utils::CreateTempWorkingDir("", "qz_files_bench_");
    if (!dir) {
      std::fprintf(stderr, "files_bench: %s\n", dir.error().message().c_str());
      std::exit(1);
    }
    path_ = *dir;
  }
  ~Scratch() { (void)utils::DeleteDirectory(path_.string()); }
  fs::path path_;
};

void writeFile(const fs::path& p, size_t size, uint32_t seed, bool compressible) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::mt19937 gen(seed);
  std::string chunk;
  chunk.reserve(1 << 16);
  static constexpr const char* kWords[] = {"function ", "return ", "chrome.tabs.", "var ", "{\"key\":", "\n  "};
  size_t written = 0;
  while (written < size) {
    chunk.clear();
    while (chunk.size() < (1u << 16)) {
      if (compressible && gen() % 3 != 0) {
        chunk += kWords[gen() % 6];
      } else {
        uint32_t v = gen();
        chunk.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    size_t n = std::min(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void BM_GetFileHashes(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const fs::path file = Scratch::Get().path() / ("hash_" + std::to_string(state.range(0)) + ".bin");
  if (!fs::exists(file)) writeFile(file, size, 1, false);
  (void)utils::GetFileHashes(file.string());  // warm the page cache: we measure hashing, not the disk
  for (auto _ : state) {
    utils::FileHashes h = utils::GetFileHashes(file.string());
    if (h.MD5.empty()) state.SkipWithError("GetFileHashes failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_GetFileHashes)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_GetFileHashesFromContent(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::string content(size, '\0');
  std::mt19937 gen(2);
  for (auto& c : content) c = static_cast<char>(gen());
  for (auto _ : state) benchmark::DoNotOptimize(utils::GetFileHashesFromContent(content));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_GetFileHashesFromContent)->Arg(64)->Unit(benchmark::kMillisecond);

// MD5 alone: one stream through the block function, and 1 to 8 streams side by side in
// the lanes (bytes counted over the active lanes). Where a lane call with few active lanes
// costs more per byte than one stream alone, the hashing queue runs those one by one.
void BM_Md5Blocks(benchmark::State& state) {
  std::string data(1 << 20, '\x5a');
  for (auto _ : state) {
    utils::Md5State st;
    utils::Md5Blocks(st, reinterpret_cast<const unsigned char*>(data.data()), data.size() / utils::kMd5BlockSize);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Md5Blocks)->Unit(benchmark::kMicrosecond);

void BM_Md5BlocksLanes(benchmark::State& state) {
  const size_t active = static_cast<size_t>(state.range(0));
  std::vector<std::string> data(utils::kMd5Lanes, std::string(1 << 20, '\x5a'));
  std::array<const unsigned char*, utils::kMd5Lanes> ptrs{};
  for (size_t i = 0; i < active; ++i) ptrs[i] = reinterpret_cast<const unsigned char*>(data[i].data());
  for (auto _ : state) {
    std::array<utils::Md5State, utils::kMd5Lanes> st;
    utils::Md5BlocksLanes(st, ptrs, data[0].size() / utils::kMd5BlockSize);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(active * data[0].size()));
}
BENCHMARK(BM_Md5BlocksLanes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

// An extension-like tree: a few hundred scripts and assets in nested folders, 1 to 64 KiB.
void BM_ZipArchiveDirectory(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const fs::path tree = Scratch::Get().path() / ("tree_" + std::to_string(files));
  const fs::path archive = Scratch::Get().path() / ("tree_" + std::to_string(files) + ".zip");
  static int64_t total = 0;
  if (!fs::exists(tree)) {
    std::mt19937 gen(3);
    total = 0;
    for (int i = 0; i < files; ++i) {
      size_t size = 1024 + gen() % (63 * 1024);
      fs::path p = tree / ("dir" + std::to_string(i % 7)) / ("sub" + std::to_string(i % 3)) /
                   ("file" + std::to_string(i) + (i % 4 == 0 ? ".png" : ".js"));
      writeFile(p, size, static_cast<uint32_t>(i), i % 4 != 0);
      total += static_cast<int64_t>(size);
    }
  }
  for (auto _ : state) {
    auto st = utils::ZipArchiveDirectory(tree.string(), archive.string());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
}
BENCHMARK(BM_ZipArchiveDirectory)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
