// The gzip samples, and what both writers do on a full file system.
#include "qz_scanner/utils/gzip_writer.h"
#include "qz_scanner/utils/zip_writer.h"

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
#include "tests/utils/inflate.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// CompressFileGzip

uint32_t LE32(const std::string& s, size_t at) { return utils_test::LittleEndian(s, at, 4); }

std::string Gunzip(const std::string& gz) { return utils_test::Inflate(gz, 16 + MAX_WBITS, "gzip member"); }

TEST(CompressFileGzip, RelativePathsFailBeforeTouchingTheFileSystem) {
  utils_test::ScratchDir dir;
  utils_test::WriteFile(dir / "src.bin", "content");
  const std::string absSrc = (dir / "src.bin").string();
  const std::string absDst = (dir / "dst.gz").string();
  struct Case {
    std::string source, destination;
  } cases[] = {
      {"src.bin", absDst}, {absSrc, "dst.gz"}, {"./src.bin", "../dst.gz"}, {"", absDst}, {absSrc, ""},
  };
  for (const auto& c : cases) {
    auto st = utils::CompressFileGzip(c.source, c.destination);
    ASSERT_FALSE(st.has_value()) << c.source << " -> " << c.destination;
    EXPECT_EQ(st.error().message(),
              "The source [" + c.source + "] and destination [" + c.destination + "] must be absolute paths");
  }
  EXPECT_FALSE(fs::exists(dir / "dst.gz"));
  EXPECT_FALSE(fs::exists("dst.gz"));
}

// The stream is compressed in chunks side by side: whatever the input's size against the
// chunks, gzip itself restores the input exactly, the header is the fixed one, the trailer
// carries the CRC-32 and size of the whole input, and the output stays within 1 % of what
// `gzip -9` makes of the same bytes (and a few bytes per chunk).
TEST(CompressFileGzip, GzipRestoresTheInputAtEverySizeAgainstTheChunks) {
  utils_test::ScratchDir dir;
  constexpr size_t kChunk = utils::kGzipChunkSize;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"small", utils_test::MixedContent(4096, 11)},
      {"exactly one chunk", utils_test::MixedContent(kChunk, 12)},
      {"one chunk and one byte", utils_test::MixedContent(kChunk + 1, 13)},
      {"exactly three chunks", utils_test::MixedContent(3 * kChunk, 14)},
      {"many chunks", utils_test::MixedContent(9 * kChunk + 12345, 15)},
      {"many chunks of noise", utils_test::RandomBytes(4 * kChunk + 7, 16)},
      {"many chunks of zeros", std::string(5 * kChunk + 3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = c.content.size();
    utils_test::WriteFile(dir / "src.bin", c.content);
    const std::string dst = (dir / "sample.gz").string();
    auto st = utils::CompressFileGzip((dir / "src.bin").string(), dst);
    ASSERT_TRUE(st.has_value()) << st.error().message();

    const std::string gz = utils_test::ReadFile(dst);
    ASSERT_GE(gz.size(), 18u);
    const unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};
    for (size_t i = 0; i < sizeof kHeader; ++i) EXPECT_EQ(static_cast<unsigned char>(gz[i]), kHeader[i]) << "header byte " << i;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(c.content.data()), static_cast<uInt>(c.content.size())));
    EXPECT_EQ(LE32(gz, gz.size() - 8), crc);
    EXPECT_EQ(LE32(gz, gz.size() - 4), static_cast<uint32_t>(size));
    EXPECT_TRUE(Gunzip(gz) == c.content);

    const std::string back = (dir / "back.bin").string();
    ASSERT_EQ(std::system(("gzip -dc '" + dst + "' > '" + back + "'").c_str()), 0);
    EXPECT_TRUE(utils_test::ReadFile(back) == c.content) << "gzip -d does not restore the input";

    if (size >= 64 * 1024) {
      const std::string peer = (dir / "peer.gz").string();
      ASSERT_EQ(std::system(("gzip -9 -n -c '" + (dir / "src.bin").string() + "' > '" + peer + "'").c_str()), 0);
      const size_t peerSize = utils_test::ReadFile(peer).size();
      // Each chunk's end costs a few bytes whatever its content: they count only where a
      // whole chunk compresses to almost nothing (the zeros).
      const size_t chunkEnds = 16 * (size / kChunk + 1);
      EXPECT_LE(gz.size(), peerSize + peerSize / 100 + chunkEnds) << "gzip -9 makes " << peerSize << " bytes";
    }
  }
}

TEST(CompressFileGzip, TruncatesAnExistingDestination) {
  utils_test::ScratchDir dir;
  utils_test::WriteFile(dir / "src.bin", "short");
  utils_test::WriteFile(dir / "out.gz", utils_test::MixedContent(100000, 5));
  ASSERT_TRUE(utils::CompressFileGzip((dir / "src.bin").string(), (dir / "out.gz").string()).has_value());
  EXPECT_EQ(Gunzip(utils_test::ReadFile(dir / "out.gz")), "short");
}

TEST(CompressFileGzip, OpenFailuresAreLoggedAndReturned) {
  utils_test::ScratchDir dir;
  utils_test::WriteFile(dir / "src.bin", "content");
  std::vector<std::string> lines;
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
    ASSERT_EQ(lines.size(), 1u) << c.source;
    EXPECT_NE(lines[0].find(st.error().message()), std::string::npos) << lines[0];
  }
  utils::SetLogSinkForTesting({});
  EXPECT_FALSE(fs::exists(dir / "a.gz"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing onto a full file system

// Every write counts, the last ones too: the deflate data held back until the stream is
// finished, the trailer, the archive's central directory. A failure anywhere is returned,
// and no partial file is left where a caller could take it for a whole one.
TEST(FullFileSystem, CompressionAndArchivingFailAndLeaveNoPartialFile) {
  utils_test::ScratchDir dir;
  utils_test::SmallFileSystem small(4096);
  // Small enough that deflate holds all of it until the stream is finished; large enough
  // that the finished stream does not fit.
  utils_test::WriteFile(dir / "held_back.bin", utils_test::RandomBytes(12000, 1));
  utils_test::WriteFile(dir / "large.bin", utils_test::RandomBytes(300000, 2));
  utils_test::WriteFile(dir / "tree/a.bin", utils_test::RandomBytes(12000, 3));
  struct Case {
    const char* name;
    std::function<base::Status(const std::string& destination)> write;
  } cases[] = {
      {"gzip finishing the stream",
       [&](const std::string& d) { return utils::CompressFileGzip((dir / "held_back.bin").string(), d); }},
      {"gzip while streaming", [&](const std::string& d) { return utils::CompressFileGzip((dir / "large.bin").string(), d); }},
      {"zip archive", [&](const std::string& d) { return utils::ZipArchiveDirectory((dir / "tree").string(), d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = small / "out.bin";
    auto st = c.write(destination.string());
    std::error_code ec;
    EXPECT_FALSE(st.has_value()) << "reported success for a file of " << fs::file_size(destination, ec) << " bytes";
    EXPECT_FALSE(fs::exists(destination)) << "the partial file stayed";
    EXPECT_TRUE(small.Names().empty()) << ::testing::PrintToString(small.Names());
  }
}
