// The shared hashing queue: every answer is the one GetFileHashes gives.
#include "qz_scanner/utils/hash_queue.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qz_scanner/platform/paths.h"
#include "qz_scanner/utils/utils_debug.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using utils_test::MixedContent;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// Many files queued at once, sizes around the read pieces and the blocks, some unreadable:
// each answer is GetFileHashes' own, whatever the files sharing the worker.
TEST(HashFileQueued, AnswersEveryFileAsGetFileHashes) {
  ScratchDir dir;
  // Sizes sit on both sides of two boundaries: 55 through 65 around 64, and kPiece - 1, kPiece,
  // kPiece + 1 around the 256 KiB piece.
  constexpr size_t kPiece = 256 * 1024;
  const std::string big = MixedContent(4 * kPiece + 777, 11);
  std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 4095, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 64,
                               big.size()};
  // Forty more sizes are spread below 2 * kPiece. For example, i = 1 gives 7919 * 131 = 1037389,
  // and 1037389 mod 524288 = 513101.
  for (size_t i = 0; i < 40; ++i) sizes.push_back((i * 7919 * 131) % (2 * kPiece));
  std::vector<std::string> paths;
  for (size_t i = 0; i < sizes.size(); ++i) {
    fs::path p = dir / ("f" + std::to_string(i) + ".bin");
    // Each file is a slice of `big` that starts i % 97 bytes in and is clamped so it never runs
    // past the end. The entry sized big.size() (i = 12) comes out 12 bytes shorter.
    std::string content(big.data() + i % 97, std::min(sizes[i], big.size() - i % 97));
    WriteFile(p, content);
    paths.push_back(p.string());
  }
  fs::create_directory(dir / "a_directory");
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
  // Inserting at index 5 each time leaves fifo, a_directory and missing.bin in that order among
  // the regular files.
  for (const char* bad : {"missing.bin", "a_directory", "fifo"}) paths.insert(paths.begin() + 5, (dir / bad).string());

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, utils::FileHashes> got;
  for (const std::string& p : paths) {
    // Capturing p by value lets each callback file its answer under its own path. The lock guards
    // `got` against concurrent callbacks.
    utils::HashFileQueued(p, [&, p](utils::FileHashes h) {
      std::lock_guard lock(mu);
      got[p] = std::move(h);
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() == paths.size(); }));
  for (const std::string& p : paths) EXPECT_EQ(got[p], utils::GetFileHashes(p)) << p;
  EXPECT_EQ(got[(dir / "fifo").string()], utils::FileHashes{});
}

}  // namespace
