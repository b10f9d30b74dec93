// The content digests: the published vectors, every read boundary, the two-thread path,
// and the MD5 lanes against the digest library.
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/hash_queue.h"
#include "qz_scanner/utils/md5_lanes.h"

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

// ---------------------------------------------------------------------------------------
// Digests

enum class Algo { kMD5, kSHA1, kSHA256 };

struct DigestVector {
  Algo algo;
  std::string input;
  std::string hex;
};

// RFC 1321 appendix A.5 (MD5) and the FIPS 180 examples (SHA-1, SHA-256), including the
// 448-bit two-block message and the million 'a'.
std::vector<DigestVector> PublishedVectors() {
  const std::string million(1000000, 'a');
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  return {
      {Algo::kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Algo::kMD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {Algo::kMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Algo::kMD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {Algo::kMD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {Algo::kMD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {Algo::kMD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {Algo::kMD5, million, "7707d6ae4e027c70eea2a935c2296f21"},
      {Algo::kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Algo::kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algo::kSHA1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Algo::kSHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Algo::kSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Algo::kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algo::kSHA256, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Algo::kSHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

const std::string& Field(const utils::FileHashes& h, Algo a) {
  switch (a) {
    case Algo::kMD5:
      return h.MD5;
    case Algo::kSHA1:
      return h.SHA1;
    case Algo::kSHA256:
      return h.SHA256;
  }
  return h.MD5;
}

TEST(FileHashes, ContentMatchesPublishedVectors) {
  for (const auto& v : PublishedVectors()) {
    EXPECT_EQ(Field(utils::GetFileHashesFromContent(v.input), v.algo), v.hex)
        << "input of " << v.input.size() << " bytes starting \"" << v.input.substr(0, 16) << "\"";
  }
}

TEST(FileHashes, FileMatchesPublishedVectors) {
  ScratchDir dir;
  for (const auto& v : PublishedVectors()) {
    fs::path p = dir / "vector.bin";
    WriteFile(p, v.input);
    EXPECT_EQ(Field(utils::GetFileHashes(p.string()), v.algo), v.hex)
        << "file of " << v.input.size() << " bytes starting \"" << v.input.substr(0, 16) << "\"";
  }
}

// The file is read in pieces and each piece fed to the digests in slices: sizes around
// those boundaries must give the same digests as the whole content at once.
TEST(FileHashes, StreamedFileEqualsContentAtEveryBoundary) {
  ScratchDir dir;
  constexpr size_t kMiB = 1 << 20;
  const std::string big = MixedContent(3 * kMiB + 12345, 7);
  const auto whole = utils::GetFileHashesFromContent(big);
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, kMiB - 1, kMiB, kMiB + 1,
                      2 * kMiB, big.size()}) {
    std::string_view content(big.data(), size);
    fs::path p = dir / "stream.bin";
    WriteFile(p, content);
    auto fromFile = utils::GetFileHashes(p.string());
    auto fromContent = size == big.size() ? whole : utils::GetFileHashesFromContent(content);
    EXPECT_EQ(fromFile, fromContent) << "size " << size;
    EXPECT_EQ(fromFile.MD5.size(), 32u);
    EXPECT_EQ(fromFile.SHA1.size(), 40u);
    EXPECT_EQ(fromFile.SHA256.size(), 64u);
  }
}

// A large file is hashed on two threads over one read, through GetFileHashes and through
// the queue when it is a worker's only file: sizes around the shared read pieces and the
// MD5 blocks give the digests of the content.
TEST(FileHashes, LargeFileOnTwoThreadsEqualsContent) {
  ScratchDir dir;
  constexpr size_t kMiB = 1 << 20;
  const std::string big = MixedContent(6 * kMiB + 4321, 8);
  for (size_t size : {4 * kMiB, 4 * kMiB + 1, 4 * kMiB + 55, 4 * kMiB + 56, 4 * kMiB + 64, 4 * kMiB + 512 * 1024 - 1,
                      big.size()}) {
    SCOPED_TRACE(size);
    std::string_view content(big.data(), size);
    const fs::path p = dir / "large.bin";
    WriteFile(p, content);
    const auto want = utils::GetFileHashesFromContent(content);
    EXPECT_EQ(utils::GetFileHashes(p.string()), want);
    std::promise<utils::FileHashes> queued;
    utils::HashFileQueued(p.string(), [&](utils::FileHashes h) { queued.set_value(std::move(h)); });
    auto answer = queued.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), want);
  }
}

TEST(FileHashes, UnreadablePathGivesAllEmpty) {
  ScratchDir dir;
  fs::create_directory(dir / "a_directory");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Opening a FIFO for reading would wait for a writer for ever.
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
  for (const fs::path& p : {dir / "missing.bin", dir / "a_directory", dir / "dangling", dir / "fifo",
                            fs::path("/dev/zero"), fs::path()}) {
    EXPECT_EQ(utils::GetFileHashes(p.string()), utils::FileHashes{}) << p;
  }
}

// The published MD5 vectors also through the block functions and the padding, one stream
// per lane, each lane a different length (so the lanes finish at different blocks).
TEST(Md5Lanes, LanesScalarAndLibraryAgree) {
  const std::string big = MixedContent(64 * 97 + 13, 3);
  std::vector<std::string> inputs;
  for (const auto& v : PublishedVectors()) {
    if (v.algo == Algo::kMD5) inputs.push_back(v.input);
  }
  for (size_t size : {size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{119}, size_t{120}, big.size()})
    inputs.push_back(big.substr(0, size));

  // Each stream as whole padded blocks.
  auto padded = [](const std::string& in) {
    std::string out = in;
    unsigned char pad[72];
    size_t n = utils::Md5Padding(in.size(), pad);
    out.append(reinterpret_cast<const char*>(pad), n);
    EXPECT_EQ(out.size() % utils::kMd5BlockSize, 0u);
    return out;
  };
  for (size_t first = 0; first < inputs.size(); first += utils::kMd5Lanes) {
    std::array<utils::Md5State, utils::kMd5Lanes> states;
    std::array<std::string, utils::kMd5Lanes> streams;
    std::array<size_t, utils::kMd5Lanes> done{};
    for (size_t i = 0; i < utils::kMd5Lanes && first + i < inputs.size(); ++i) streams[i] = padded(inputs[first + i]);
    // Run the lanes together while every unfinished one has a block; the rest one by one.
    for (;;) {
      std::array<const unsigned char*, utils::kMd5Lanes> data{};
      size_t common = SIZE_MAX;
      for (size_t i = 0; i < utils::kMd5Lanes; ++i) {
        size_t left = (streams[i].size() - done[i]) / utils::kMd5BlockSize;
        if (left == 0) continue;
        data[i] = reinterpret_cast<const unsigned char*>(streams[i].data()) + done[i];
        common = std::min(common, left);
      }
      if (common == SIZE_MAX) break;
      common = std::min<size_t>(common, 3);  // also several blocks per call
      utils::Md5BlocksLanes(states, data, common);
      for (size_t i = 0; i < utils::kMd5Lanes; ++i)
        if (data[i] != nullptr) done[i] += common * utils::kMd5BlockSize;
    }
    for (size_t i = 0; i < utils::kMd5Lanes && first + i < inputs.size(); ++i) {
      const std::string& in = inputs[first + i];
      utils::Md5State scalar;
      utils::Md5Blocks(scalar, reinterpret_cast<const unsigned char*>(streams[i].data()),
                       streams[i].size() / utils::kMd5BlockSize);
      const std::string expected = utils::GetFileHashesFromContent(in).MD5;
      EXPECT_EQ(utils::Md5Hex(states[i]), expected) << "lane " << i << ", " << in.size() << " bytes";
      EXPECT_EQ(utils::Md5Hex(scalar), expected) << in.size() << " bytes";
    }
  }
}

}  // namespace
