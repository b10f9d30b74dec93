/*
 * Checks the file utilities against the real file system, with each test working in its own
 * ScratchDir. Digests are compared with published vectors, between a whole string and a file read
 * in pieces, at sizes that straddle read pieces and MD5 blocks, between the lane-parallel MD5
 * block functions and the scalar ones, and through queued hashing whose callbacks arrive on other
 * threads. Temporary names are checked for their prefix, nine digits, extension and uniqueness
 * under concurrent callers, and tree removal for never leaving the tree through links. Gzip output
 * is decoded by both zlib and the gzip tool and compared in size with gzip -9. A last test makes
 * compression and zip archiving write to a file system too small for their output and expects
 * failure with no file left behind.
 */
#include "qz_scanner/utils/files_utils.h"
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
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// Temporary names carry exactly nine decimal digits: "004512873" passes, while "45128" and
// "00451287a" fail.
bool IsNineDigits(std::string_view s) {
  return s.size() == 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------------------------------
// Digests

enum class Algo { kMD5, kSHA1, kSHA256 };

// One expected digest: which algorithm, the input bytes, and the lowercase hex that the matching
// FileHashes field must equal.
struct DigestVector {
  Algo algo;
  std::string input;
  std::string hex;
};

// RFC 1321 appendix A.5 (MD5) and the FIPS 180 examples (SHA-1, SHA-256), including the
// 448-bit two-block message and the million 'a'.
std::vector<DigestVector> PublishedVectors() {
  // A million bytes span many blocks, and through GetFileHashes they also go through many pieces
  // of the file read.
  const std::string million(1000000, 'a');
  // These 56 bytes, plus one padding byte and eight length bytes, come to 65, one more than a
  // 64-byte block, so the padding alone needs a second block.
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

// Picks the field a vector checks, so one table serves all three algorithms. The final return is
// reached only for a value that is none of the three enumerators.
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
    // The failure message gives the size and the first 16 bytes instead of printing an input that
    // may be a million bytes long.
    EXPECT_EQ(Field(utils::GetFileHashesFromContent(v.input), v.algo), v.hex)
        << "input of " << v.input.size() << " bytes starting \"" << v.input.substr(0, 16) << "\"";
  }
}

TEST(FileHashes, FileMatchesPublishedVectors) {
  ScratchDir dir;
  for (const auto& v : PublishedVectors()) {
    // The same path is written again for every vector, so each digest comes from a freshly written
    // file.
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
  // 3 MiB plus 12345 bytes: three whole MiB and an odd tail.
  const std::string big = MixedContent(3 * kMiB + 12345, 7);
  const auto whole = utils::GetFileHashesFromContent(big);
  // Most sizes straddle a boundary by one byte: 65535, 65536 and 65537 around 64 KiB, and the same
  // around 1 MiB. Zero, one byte, 2 MiB and the whole buffer are covered as well.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, kMiB - 1, kMiB, kMiB + 1,
                      2 * kMiB, big.size()}) {
    std::string_view content(big.data(), size);
    fs::path p = dir / "stream.bin";
    WriteFile(p, content);
    auto fromFile = utils::GetFileHashes(p.string());
    // For the full size, the digest computed once above is reused instead of hashing the same
    // bytes a second time.
    auto fromContent = size == big.size() ? whole : utils::GetFileHashesFromContent(content);
    EXPECT_EQ(fromFile, fromContent) << "size " << size;
    // The hex lengths follow the digest sizes: 16, 20 and 32 bytes give 32, 40 and 64 characters,
    // also for the empty file.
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
  // 6 MiB plus 4321 bytes, so the largest size ends in a partial block.
  const std::string big = MixedContent(6 * kMiB + 4321, 8);
  // Every size is at least 4 MiB. The offsets past it cover the MD5 padding limits: at 55 the
  // length still fits in the last block, at 56 it needs one more, 64 adds a whole extra block, and
  // the last offset is one byte short of 512 KiB.
  for (size_t size : {4 * kMiB, 4 * kMiB + 1, 4 * kMiB + 55, 4 * kMiB + 56, 4 * kMiB + 64, 4 * kMiB + 512 * 1024 - 1,
                      big.size()}) {
    SCOPED_TRACE(size);
    std::string_view content(big.data(), size);
    const fs::path p = dir / "large.bin";
    WriteFile(p, content);
    const auto want = utils::GetFileHashesFromContent(content);
    EXPECT_EQ(utils::GetFileHashes(p.string()), want);
    // The queued hash answers through a callback, and the promise carries its value back to this
    // thread.
    std::promise<utils::FileHashes> queued;
    utils::HashFileQueued(p.string(), [&](utils::FileHashes h) { queued.set_value(std::move(h)); });
    auto answer = queued.get_future();
    // Waiting at most 60 seconds turns a callback that never comes into a failure instead of a
    // hung test.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), want);
  }
}

TEST(FileHashes, UnreadablePathGivesAllEmpty) {
  ScratchDir dir;
  // A directory and a dangling link both name something that cannot be read as a file.
  fs::create_directory(dir / "a_directory");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Opening a FIFO for reading would wait for a writer for ever.
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
  for (const fs::path& p : {dir / "missing.bin", dir / "a_directory", dir / "dangling", dir / "fifo",
                            fs::path("/dev/zero"), fs::path()}) {
    // An all-empty FileHashes is the answer for every unreadable path, including the character
    // device /dev/zero and the empty path.
    EXPECT_EQ(utils::GetFileHashes(p.string()), utils::FileHashes{}) << p;
  }
}

// The published MD5 vectors also through the block functions and the padding, one stream
// per lane, each lane a different length (so the lanes finish at different blocks).
TEST(Md5Lanes, LanesScalarAndLibraryAgree) {
  // 97 whole blocks and 13 bytes, so its prefixes can reach sizes on both sides of each block
  // padding limit.
  const std::string big = MixedContent(64 * 97 + 13, 3);
  std::vector<std::string> inputs;
  for (const auto& v : PublishedVectors()) {
    if (v.algo == Algo::kMD5) inputs.push_back(v.input);
  }
  // 55 bytes pad to one 64-byte block (55 + 1 + 8 = 64), while 56 need two. 119 and 120 are the
  // same limit one block later. The full buffer adds a long stream that ends many blocks after the
  // short ones.
  for (size_t size : {size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{119}, size_t{120}, big.size()})
    inputs.push_back(big.substr(0, size));

  // Each stream as whole padded blocks.
  auto padded = [](const std::string& in) {
    std::string out = in;
    // 72 bytes is the most padding can take: for a length of 56 modulo 64 it is 1 marker byte, 63
    // zero bytes and 8 length bytes.
    unsigned char pad[72];
    size_t n = utils::Md5Padding(in.size(), pad);
    out.append(reinterpret_cast<const char*>(pad), n);
    EXPECT_EQ(out.size() % utils::kMd5BlockSize, 0u);
    return out;
  };
  // Inputs go kMd5Lanes at a time. In the last group, the lanes past the end keep empty streams
  // and never get a block.
  for (size_t first = 0; first < inputs.size(); first += utils::kMd5Lanes) {
    std::array<utils::Md5State, utils::kMd5Lanes> states;
    std::array<std::string, utils::kMd5Lanes> streams;
    // Bytes of each padded stream already fed to its lane.
    std::array<size_t, utils::kMd5Lanes> done{};
    for (size_t i = 0; i < utils::kMd5Lanes && first + i < inputs.size(); ++i) streams[i] = padded(inputs[first + i]);
    // Run the lanes together while every unfinished one has a block; the rest one by one.
    for (;;) {
      // Lanes that stay null have no whole block left and are not advanced after the call.
      std::array<const unsigned char*, utils::kMd5Lanes> data{};
      // SIZE_MAX stands for no unfinished lane; otherwise common becomes the fewest blocks any
      // unfinished lane has left.
      size_t common = SIZE_MAX;
      for (size_t i = 0; i < utils::kMd5Lanes; ++i) {
        size_t left = (streams[i].size() - done[i]) / utils::kMd5BlockSize;
        if (left == 0) continue;
        data[i] = reinterpret_cast<const unsigned char*>(streams[i].data()) + done[i];
        common = std::min(common, left);
      }
      if (common == SIZE_MAX) break;
      // With 2 and 5 blocks left, the first call runs both lanes for 2 blocks, and the next runs
      // only the second lane for its last 3.
      common = std::min<size_t>(common, 3);  // also several blocks per call
      utils::Md5BlocksLanes(states, data, common);
      for (size_t i = 0; i < utils::kMd5Lanes; ++i)
        if (data[i] != nullptr) done[i] += common * utils::kMd5BlockSize;
    }
    // Each lane is checked twice: against the scalar Md5Blocks over the same padded stream, and
    // against the digest GetFileHashesFromContent gives for the unpadded input, which also checks
    // Md5Padding.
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

// Many files queued at once, sizes around the read pieces and the blocks, some unreadable:
// each answer is GetFileHashes' own, whatever the files sharing the worker.
TEST(HashFileQueued, AnswersEveryFileAsGetFileHashes) {
  ScratchDir dir;
  constexpr size_t kPiece = 256 * 1024;
  // Four pieces and 777 bytes, the source for every file below.
  const std::string big = MixedContent(4 * kPiece + 777, 11);
  // The fixed sizes sit on the MD5 block limits (55, 56, 63, 64, 65) and on the 256 KiB piece
  // limits.
  std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 4095, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 64,
                               big.size()};
  // Forty more sizes spread below two pieces: for i = 1, 7919 × 131 = 1037389, and 1037389 mod
  // 524288 = 513101.
  for (size_t i = 0; i < 40; ++i) sizes.push_back((i * 7919 * 131) % (2 * kPiece));
  std::vector<std::string> paths;
  for (size_t i = 0; i < sizes.size(); ++i) {
    fs::path p = dir / ("f" + std::to_string(i) + ".bin");
    // Each file starts i mod 97 bytes into the buffer, so contents differ, and its length is cut
    // to what remains after that start.
    std::string content(big.data() + i % 97, std::min(sizes[i], big.size() - i % 97));
    WriteFile(p, content);
    paths.push_back(p.string());
  }
  fs::create_directory(dir / "a_directory");
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "fifo").string() + "'").c_str()), 0);
  // Each insertion at index 5 pushes the earlier one back, so fifo, a_directory and missing.bin
  // end up at positions 5, 6 and 7, among the readable files.
  for (const char* bad : {"missing.bin", "a_directory", "fifo"}) paths.insert(paths.begin() + 5, (dir / bad).string());

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, utils::FileHashes> got;
  for (const std::string& p : paths) {
    // p is captured by value because the callback can run after this iteration ends; the mutex
    // guards the map against callbacks arriving from several workers.
    utils::HashFileQueued(p, [&, p](utils::FileHashes h) {
      std::lock_guard lock(mu);
      got[p] = std::move(h);
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // The map is keyed by path and the paths are distinct, so its size reaches paths.size() only
  // once every file has answered.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() == paths.size(); }));
  // Each queued answer must equal what GetFileHashes computes for the same path on its own.
  for (const std::string& p : paths) EXPECT_EQ(got[p], utils::GetFileHashes(p)) << p;
  EXPECT_EQ(got[(dir / "fifo").string()], utils::FileHashes{});
}

// ---------------------------------------------------------------------------------------
// IsValidFilePath

TEST(IsValidFilePath, TrueForWhatCanBeStatted) {
  // A link counts by its target, so link_to_file is valid and dangling is not; the empty path is
  // never valid.
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link_to_file");
  fs::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    fs::path path;
    bool valid;
  } cases[] = {
      {dir / "file", true},      {dir / "sub", true},      {dir / "link_to_file", true},
      {dir / "missing", false},  {dir / "dangling", false}, {dir / "file" / "below_a_file", false},
      {fs::path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::IsValidFilePath(c.path.string()), c.valid) << c.path;
}

// ---------------------------------------------------------------------------------------
// Temporary directories and files

TEST(CreateTempWorkingDir, NamesPrefixAndNineDigitsInsideParent) {
  ScratchDir dir;
  // The prefix is ten characters long, so the digits start at index 10 of the name.
  auto made = utils::CreateTempWorkingDir(dir.path().string(), "CHROME_EXT");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  fs::path p(*made);
  EXPECT_EQ(p.parent_path(), dir.path());
  std::string name = p.filename().string();
  ASSERT_TRUE(name.starts_with("CHROME_EXT")) << name;
  EXPECT_TRUE(IsNineDigits(name.substr(10))) << name;
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(fs::is_empty(p));
}

TEST(CreateTempWorkingDir, EmptyParentMeansSystemTempDir) {
  // This directory lies outside any ScratchDir, so it is removed by hand at the end.
  auto made = utils::CreateTempWorkingDir("", "QZUtilsTest_");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  fs::path p(*made);
  EXPECT_EQ(p.parent_path(), fs::path(platform::SystemTempDir()));
  EXPECT_TRUE(fs::is_directory(p));
  fs::remove(p);
}

TEST(CreateTempWorkingDir, MissingParentIsAnError) {
  ScratchDir dir;
  // A missing parent is not created: the call fails with the prefixed message and leaves nothing
  // behind.
  auto made = utils::CreateTempWorkingDir((dir / "missing").string(), "X");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message().starts_with("Error while creating temp dir: ")) << made.error().message();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The three scanners create their directories and files at the same time: every call
// must get its own name.
TEST(CreateTempWorkingDir, ConcurrentCallersGetDistinctNames) {
  ScratchDir dir;
  // 6 threads times 40 calls: 240 names, half of them directories and half files.
  constexpr int kThreads = 6, kEach = 40;
  std::mutex mu;
  std::set<std::string> names;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even iterations make a directory and odd ones a file with a per-thread extension, so
        // both kinds compete for names at the same time.
        auto made = (i % 2 == 0) ? utils::CreateTempWorkingDir(dir.path().string(), "P")
                                 : utils::CreateTempFileWithExt(dir.path().string(), ".t" + std::to_string(t));
        // One lock covers both the set and the failure count.
        std::lock_guard lock(mu);
        if (made) {
          names.insert(*made);
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // A duplicate name would shrink the set below 240, and the directory listing must also show 240
  // entries, one per call.
  EXPECT_EQ(names.size(), size_t{kThreads * kEach});
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
            size_t{kThreads * kEach});
}

TEST(CreateTempFileWithExt, CreatesEmptyFileWithExtension) {
  ScratchDir dir;
  // The empty extension leaves a name of nine digits alone.
  for (std::string ext : {".zip", ".xpi", ".exe", ""}) {
    auto made = utils::CreateTempFileWithExt(dir.path().string(), ext);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    fs::path p(*made);
    EXPECT_EQ(p.parent_path(), dir.path());
    std::string name = p.filename().string();
    ASSERT_TRUE(name.ends_with(ext)) << name;
    // The name minus its extension must be the nine digits, as in "123456789.zip".
    EXPECT_TRUE(IsNineDigits(name.substr(0, name.size() - ext.size()))) << name;
    EXPECT_TRUE(fs::is_regular_file(p)) << name;
    EXPECT_EQ(fs::file_size(p), 0u) << name;
    // No file without the extension is left behind.
    if (!ext.empty()) {
      // The first nine characters are the digits, that is, the same name without its extension.
      EXPECT_FALSE(fs::exists(dir / name.substr(0, 9))) << name;
    }
  }
}

TEST(CreateTempFileWithExt, EmptyDirMeansSystemTempDir) {
  auto made = utils::CreateTempFileWithExt("", ".zip");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(fs::path(*made).parent_path(), fs::path(platform::SystemTempDir()));
  // fs::remove returns true only when something was removed, which confirms the file existed.
  EXPECT_TRUE(fs::remove(*made));
}

TEST(CreateTempFileWithExt, MissingDirIsAnError) {
  ScratchDir dir;
  auto made = utils::CreateTempFileWithExt((dir / "missing").string(), ".zip");
  ASSERT_FALSE(made.has_value());
  // Only a non-empty message is required here, not its wording.
  EXPECT_FALSE(made.error().message().empty());
}

// ---------------------------------------------------------------------------------------
// DeleteDirectory

TEST(DeleteDirectory, RemovesTreeButNeverFollowsLinksOutOfIt) {
  ScratchDir dir;
  WriteFile(dir / "outside/keep.txt", "precious");
  WriteFile(dir / "outside_file.txt", "also precious");
  WriteFile(dir / "tree/a.txt", "a");
  WriteFile(dir / "tree/sub/deeper/b.txt", "b");
  fs::create_directory(dir / "tree/empty");
  fs::create_directory_symlink(dir / "outside", dir / "tree/sub/link_to_outside_dir");
  fs::create_symlink(dir / "outside_file.txt", dir / "tree/link_to_outside_file");
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  // The tree is gone, while the files its links pointed at are untouched.
  ASSERT_TRUE(utils::DeleteDirectory((dir / "tree").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "precious");
  EXPECT_EQ(ReadFile(dir / "outside_file.txt"), "also precious");
}

TEST(DeleteDirectory, PathThatIsALinkRemovesOnlyTheLink) {
  ScratchDir dir;
  WriteFile(dir / "target/keep.txt", "precious");
  fs::create_directory_symlink(dir / "target", dir / "link");
  // Only the link is removed; its target stays.
  ASSERT_TRUE(utils::DeleteDirectory((dir / "link").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(ReadFile(dir / "target/keep.txt"), "precious");
}

TEST(DeleteDirectory, MissingPathIsSuccess) {
  ScratchDir dir;
  // Both a missing path and one below a missing directory count as success.
  EXPECT_TRUE(utils::DeleteDirectory((dir / "missing").string()).has_value());
  EXPECT_TRUE(utils::DeleteDirectory((dir / "missing/below").string()).has_value());
}

TEST(DeleteDirectory, RemovesASingleFile) {
  ScratchDir dir;
  WriteFile(dir / "f.bin", "x");
  EXPECT_TRUE(utils::DeleteDirectory((dir / "f.bin").string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "f.bin"));
}

// ---------------------------------------------------------------------------------------
// CompressFileGzip

uint32_t LE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Little-endian: the bytes 01 02 03 04 starting at position at give 0x04030201, with the highest
  // byte shifted in first.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect and check a gzip wrapper rather than a raw or zlib stream.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  // Inflate into 64 KiB at a time, keeping whatever each call produced, until inflate stops
  // returning Z_OK.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Leftover input would mean a second member or trailing bytes after the first.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

TEST(CompressFileGzip, RelativePathsFailBeforeTouchingTheFileSystem) {
  ScratchDir dir;
  WriteFile(dir / "src.bin", "content");
  const std::string absSrc = (dir / "src.bin").string();
  const std::string absDst = (dir / "dst.gz").string();
  struct Case {
    std::string source, destination;
  } cases[] = {
      {"src.bin", absDst}, {absSrc, "dst.gz"}, {"./src.bin", "../dst.gz"}, {"", absDst}, {absSrc, ""},
  };
  // Both paths must be absolute, and the message repeats them as given, empty ones included.
  for (const auto& c : cases) {
    auto st = utils::CompressFileGzip(c.source, c.destination);
    ASSERT_FALSE(st.has_value()) << c.source << " -> " << c.destination;
    EXPECT_EQ(st.error().message(),
              "The source [" + c.source + "] and destination [" + c.destination + "] must be absolute paths");
  }
  // Nothing was created, either in the scratch directory or relative to the working directory.
  EXPECT_FALSE(fs::exists(dir / "dst.gz"));
  EXPECT_FALSE(fs::exists("dst.gz"));
}

// The stream is compressed in chunks side by side: whatever the input's size against the
// chunks, gzip itself restores the input exactly, the header is the fixed one, the trailer
// carries the CRC-32 and size of the whole input, and the output stays within 1 % of what
// `gzip -9` makes of the same bytes (and a few bytes per chunk).
TEST(CompressFileGzip, GzipRestoresTheInputAtEverySizeAgainstTheChunks) {
  ScratchDir dir;
  // The sizes below are stated in chunks, so the cases land on a chunk end, just past one, and
  // across many.
  constexpr size_t kChunk = utils::kGzipChunkSize;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"small", MixedContent(4096, 11)},
      {"exactly one chunk", MixedContent(kChunk, 12)},
      {"one chunk and one byte", MixedContent(kChunk + 1, 13)},
      {"exactly three chunks", MixedContent(3 * kChunk, 14)},
      {"many chunks", MixedContent(9 * kChunk + 12345, 15)},
      {"many chunks of noise", utils_test::RandomBytes(4 * kChunk + 7, 16)},
      {"many chunks of zeros", std::string(5 * kChunk + 3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = c.content.size();
    WriteFile(dir / "src.bin", c.content);
    const std::string dst = (dir / "sample.gz").string();
    auto st = utils::CompressFileGzip((dir / "src.bin").string(), dst);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    const std::string gz = ReadFile(dst);
    // 10 header bytes plus the 8-byte trailer, the least a member can have.
    ASSERT_GE(gz.size(), 18u);
    const unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};
    for (size_t i = 0; i < sizeof kHeader; ++i) EXPECT_EQ(static_cast<unsigned char>(gz[i]), kHeader[i]) << "header byte " << i;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(c.content.data()), static_cast<uInt>(c.content.size())));
    // The last 8 bytes hold the CRC-32 and then the input size, each little-endian; the size is
    // taken modulo 2^32.
    EXPECT_EQ(LE32(gz, gz.size() - 8), crc);
    EXPECT_EQ(LE32(gz, gz.size() - 4), static_cast<uint32_t>(size));
    // EXPECT_TRUE on the comparison prints no content on failure, where EXPECT_EQ would print both
    // strings of several MiB.
    EXPECT_TRUE(Gunzip(gz) == c.content);

    const std::string back = (dir / "back.bin").string();
    // The external gzip tool must decode the file as well as zlib does.
    ASSERT_EQ(std::system(("gzip -dc '" + dst + "' > '" + back + "'").c_str()), 0);
    EXPECT_TRUE(ReadFile(back) == c.content) << "gzip -d does not restore the input";

    // Only inputs of 64 KiB and more are compared in size with gzip -9.
    if (size >= 64 * 1024) {
      const std::string peer = (dir / "peer.gz").string();
      // -n leaves the original name and time stamp out of the peer's header.
      ASSERT_EQ(std::system(("gzip -9 -n -c '" + (dir / "src.bin").string() + "' > '" + peer + "'").c_str()), 0);
      const size_t peerSize = ReadFile(peer).size();
      // Each chunk's end costs a few bytes whatever its content: they count only where a
      // whole chunk compresses to almost nothing (the zeros).
      const size_t chunkEnds = 16 * (size / kChunk + 1);
      // If gzip -9 makes 100000 bytes, the output may be at most 101000 bytes plus the chunk
      // allowance.
      EXPECT_LE(gz.size(), peerSize + peerSize / 100 + chunkEnds) << "gzip -9 makes " << peerSize << " bytes";
    }
  }
}

TEST(CompressFileGzip, TruncatesAnExistingDestination) {
  ScratchDir dir;
  WriteFile(dir / "src.bin", "short");
  WriteFile(dir / "out.gz", MixedContent(100000, 5));
  ASSERT_TRUE(utils::CompressFileGzip((dir / "src.bin").string(), (dir / "out.gz").string()).has_value());
  // Gunzip also fails on bytes after the member, so any leftover of the old 100000-byte file would
  // show here.
  EXPECT_EQ(Gunzip(ReadFile(dir / "out.gz")), "short");
}

TEST(CompressFileGzip, OpenFailuresAreLoggedAndReturned) {
  ScratchDir dir;
  WriteFile(dir / "src.bin", "content");
  std::vector<std::string> lines;
  // Every log line goes into lines while this sink is set.
  utils::SetLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  struct Case {
    fs::path source, destination;
  } cases[] = {
      {dir / "missing.bin", dir / "a.gz"},
      {dir / "src.bin", dir / "no_such_dir/a.gz"},
      {dir.path(), dir / "b.gz"},  // a directory opens but cannot be read
  };
  for (const auto& c : cases) {
    lines.clear();
    auto st = utils::CompressFileGzip(c.source.string(), c.destination.string());
    ASSERT_FALSE(st.has_value()) << c.source;
    // Each failure is logged exactly once, and that line contains the message returned.
    ASSERT_EQ(lines.size(), 1u) << c.source;
    EXPECT_NE(lines[0].find(st.error().message()), std::string::npos) << lines[0];
  }
  // Clearing the sink keeps later log lines from reaching lines, which is destroyed with this
  // test.
  utils::SetLogSinkForTesting({});
  // No a.gz is created when the source is missing or the destination's directory does not exist.
  EXPECT_FALSE(fs::exists(dir / "a.gz"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing onto a full file system

// Every write counts, the last ones too: the deflate data held back until the stream is
// finished, the trailer, the archive's central directory. A failure anywhere is returned,
// and no partial file is left where a caller could take it for a whole one.
TEST(FullFileSystem, CompressionAndArchivingFailAndLeaveNoPartialFile) {
  ScratchDir dir;
  utils_test::SmallFileSystem small(4096);
  // Small enough that deflate holds all of it until the stream is finished; large enough
  // that the finished stream does not fit.
  WriteFile(dir / "held_back.bin", utils_test::RandomBytes(12000, 1));
  WriteFile(dir / "large.bin", utils_test::RandomBytes(300000, 2));
  WriteFile(dir / "tree/a.bin", utils_test::RandomBytes(12000, 3));
  struct Case {
    const char* name;
    // Each case writes to the given destination and reports the outcome through a Status.
    std::function<utils::Status(const std::string& destination)> write;
  } cases[] = {
      {"gzip finishing the stream",
       [&](const std::string& d) { return utils::CompressFileGzip((dir / "held_back.bin").string(), d); }},
      {"gzip while streaming", [&](const std::string& d) { return utils::CompressFileGzip((dir / "large.bin").string(), d); }},
      {"zip archive", [&](const std::string& d) { return utils::ZipArchiveDirectory((dir / "tree").string(), d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same destination, so the checks below also show that the previous case
    // left nothing.
    const fs::path destination = small / "out.bin";
    auto st = c.write(destination.string());
    std::error_code ec;
    // The error_code form of file_size reports an error instead of throwing when the file does not
    // exist.
    EXPECT_FALSE(st.has_value()) << "reported success for a file of " << fs::file_size(destination, ec) << " bytes";
    EXPECT_FALSE(fs::exists(destination)) << "the partial file stayed";
    // Names() lists what is on the small file system; an empty list means no temporary or partial
    // file survived under any other name either.
    EXPECT_TRUE(small.Names().empty()) << ::testing::PrintToString(small.Names());
  }
}
