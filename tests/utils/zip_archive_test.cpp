#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/zip_writer.h"
#include "tests/utils/inflate.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using utils_test::MixedContent;
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

uint32_t Get(const std::string& s, size_t at, int bytes) { return utils_test::LittleEndian(s, at, bytes); }

std::string InflateRaw(std::string_view data) { return utils_test::Inflate(data, -MAX_WBITS, "deflate stream"); }

struct ParsedEntry {
  std::string name;
  std::string content;
};

// Reads the archive field by field, checking every fixed value of the layout the backend
// relies on, and returns the entries in central-directory order.
std::vector<ParsedEntry> ParseStrictly(const std::string& zip) {
  std::vector<ParsedEntry> entries;
  if (zip.size() < 22) {
    ADD_FAILURE() << "archive of " << zip.size() << " bytes";
    return entries;
  }
  const size_t eocd = zip.size() - 22;  // no archive comment: the end record closes the file
  EXPECT_EQ(Get(zip, eocd, 4), 0x06054b50u);
  EXPECT_EQ(Get(zip, eocd + 4, 2), 0u);
  EXPECT_EQ(Get(zip, eocd + 6, 2), 0u);
  const uint32_t count = Get(zip, eocd + 8, 2);
  EXPECT_EQ(Get(zip, eocd + 10, 2), count);
  const uint32_t cdSize = Get(zip, eocd + 12, 4);
  const uint32_t cdOffset = Get(zip, eocd + 16, 4);
  EXPECT_EQ(Get(zip, eocd + 20, 2), 0u);
  EXPECT_EQ(size_t{cdOffset} + cdSize, eocd) << "central directory must end where the end record starts";

  size_t at = cdOffset;
  size_t expectedLocal = 0;  // entries follow each other with nothing between them
  for (uint32_t i = 0; i < count && !::testing::Test::HasFailure(); ++i) {
    EXPECT_EQ(Get(zip, at, 4), 0x02014b50u) << "central header " << i;
    EXPECT_EQ(Get(zip, at + 4, 2), 0x0014u) << "version made by";
    EXPECT_EQ(Get(zip, at + 6, 2), 20u) << "version needed";
    EXPECT_EQ(Get(zip, at + 8, 2), 0x0008u) << "flags";
    EXPECT_EQ(Get(zip, at + 10, 2), 8u) << "method";
    EXPECT_EQ(Get(zip, at + 12, 2), 0u) << "time";
    EXPECT_EQ(Get(zip, at + 14, 2), 0u) << "date";
    const uint32_t crc = Get(zip, at + 16, 4);
    const uint32_t csize = Get(zip, at + 20, 4);
    const uint32_t usize = Get(zip, at + 24, 4);
    const uint32_t nameLen = Get(zip, at + 28, 2);
    EXPECT_EQ(Get(zip, at + 30, 2), 0u) << "extra length";
    EXPECT_EQ(Get(zip, at + 32, 2), 0u) << "comment length";
    EXPECT_EQ(Get(zip, at + 34, 2), 0u) << "disk";
    EXPECT_EQ(Get(zip, at + 36, 2), 0u) << "internal attributes";
    EXPECT_EQ(Get(zip, at + 38, 4), 0u) << "external attributes";
    const uint32_t local = Get(zip, at + 42, 4);
    const std::string name = zip.substr(at + 46, nameLen);
    at += 46 + nameLen;

    EXPECT_EQ(local, expectedLocal) << name;
    EXPECT_EQ(Get(zip, local, 4), 0x04034b50u) << name;
    EXPECT_EQ(Get(zip, local + 4, 2), 20u) << name << ": version needed";
    EXPECT_EQ(Get(zip, local + 6, 2), 0x0008u) << name << ": flags";
    EXPECT_EQ(Get(zip, local + 8, 2), 8u) << name << ": method";
    EXPECT_EQ(Get(zip, local + 10, 2), 0u) << name << ": time";
    EXPECT_EQ(Get(zip, local + 12, 2), 0u) << name << ": date";
    EXPECT_EQ(Get(zip, local + 14, 4), 0u) << name << ": local crc";
    EXPECT_EQ(Get(zip, local + 18, 4), 0u) << name << ": local compressed size";
    EXPECT_EQ(Get(zip, local + 22, 4), 0u) << name << ": local size";
    EXPECT_EQ(Get(zip, local + 26, 2), nameLen) << name;
    EXPECT_EQ(Get(zip, local + 28, 2), 0u) << name << ": local extra length";
    EXPECT_EQ(zip.substr(local + 30, nameLen), name);
    const size_t data = local + 30 + nameLen;
    const size_t descriptor = data + csize;
    EXPECT_EQ(Get(zip, descriptor, 4), 0x08074b50u) << name << ": descriptor signature";
    EXPECT_EQ(Get(zip, descriptor + 4, 4), crc) << name;
    EXPECT_EQ(Get(zip, descriptor + 8, 4), csize) << name;
    EXPECT_EQ(Get(zip, descriptor + 12, 4), usize) << name;
    expectedLocal = descriptor + 16;
    if (::testing::Test::HasFailure()) break;

    std::string content = InflateRaw(std::string_view(zip).substr(data, csize));
    EXPECT_EQ(content.size(), usize) << name;
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())), crc)
        << name;
    entries.push_back({name, std::move(content)});
  }
  EXPECT_EQ(expectedLocal, cdOffset) << "central directory must follow the last entry";
  EXPECT_EQ(at, eocd);
  return entries;
}

// libzip, an independent reader, with its consistency checks on.
std::vector<ParsedEntry> ReadWithLibzip(const fs::path& archive) {
  std::vector<ParsedEntry> entries;
  int err = 0;
  zip_t* z = zip_open(utils::FsPathText(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) {
    ADD_FAILURE() << "libzip cannot open the archive, error " << err;
    return entries;
  }
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    ParsedEntry e;
    e.name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      ADD_FAILURE() << "libzip cannot open " << e.name;
      continue;
    }
    char buf[8192];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<size_t>(got));
    EXPECT_EQ(got, 0) << e.name;
    zip_fclose(f);
    entries.push_back(std::move(e));
  }
  zip_close(z);
  return entries;
}

std::vector<std::string> Names(const std::vector<ParsedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

bool UnzipTestPasses(const fs::path& archive) {
  return std::system(("unzip -tqq '" + archive.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST(ZipArchiveDirectory, FilesOnlyInWalkOrder) {
  ScratchDir dir;
  WriteFile(dir / "src/b", "bee");
  WriteFile(dir / "src/a/x", "ex");
  fs::create_directories(dir / "src/c");
  const fs::path archive = dir / "out.zip";
  auto st = utils::ZipArchiveDirectory((dir / "src").string(), archive.string());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const std::string zip = ReadFile(archive);
  auto parsed = ParseStrictly(zip);
  EXPECT_EQ(Names(parsed), (std::vector<std::string>{"a/x", "b"}));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].content, "ex");
  EXPECT_EQ(parsed[1].content, "bee");
  auto viaLibzip = ReadWithLibzip(archive);
  EXPECT_EQ(Names(viaLibzip), (std::vector<std::string>{"a/x", "b"}));
  EXPECT_TRUE(UnzipTestPasses(archive));
}

// Names are ordered within each directory, and a directory's entries come at the place
// of its own name: "a/x" before "a-b", although '-' sorts before '/' in whole paths.
// Byte order puts upper case first and UTF-8 names last.
TEST(ZipArchiveDirectory, OrdersNamesByteWiseWithinEachDirectory) {
  ScratchDir dir;
  const std::map<std::string, std::string> files = {
      {"a-b", "1"}, {"a/x", "2"}, {"a/Z/deep.txt", "3"}, {"B", "4"}, {"b", "5"},
      {"\xc3\xa9t\xc3\xa9.txt", "6"}, {"a/y", MixedContent(200000, 9)}, {"empty.bin", ""},
  };
  for (const auto& [name, content] : files) WriteFile(dir / "src" / name, content);
  const fs::path archive = dir / "out.zip";
  auto st = utils::ZipArchiveDirectory((dir / "src").string(), archive.string());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const std::vector<std::string> expected = {"B", "a/Z/deep.txt", "a/x", "a/y", "a-b", "b", "empty.bin",
                                             "\xc3\xa9t\xc3\xa9.txt"};
  auto parsed = ParseStrictly(ReadFile(archive));
  EXPECT_EQ(Names(parsed), expected);
  for (const auto& e : parsed) EXPECT_EQ(e.content, files.at(e.name)) << e.name;
  auto viaLibzip = ReadWithLibzip(archive);
  EXPECT_EQ(Names(viaLibzip), expected);
  for (const auto& e : viaLibzip) EXPECT_EQ(e.content, files.at(e.name)) << e.name;
  EXPECT_TRUE(UnzipTestPasses(archive));
}

TEST(ZipArchiveDirectory, SameTreeGivesIdenticalBytes) {
  ScratchDir dir;
  for (int i = 0; i < 30; ++i)
    WriteFile(dir / "src" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
              MixedContent(1000 * i + 17, static_cast<unsigned>(i)));
  ASSERT_TRUE(utils::ZipArchiveDirectory((dir / "src").string(), (dir / "one.zip").string()).has_value());
  // Touch the files: times are not recorded, so the archive must not change.
  for (const auto& e : fs::recursive_directory_iterator(dir / "src"))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now());
  ASSERT_TRUE(utils::ZipArchiveDirectory((dir / "src").string(), (dir / "two.zip").string()).has_value());
  const std::string one = ReadFile(dir / "one.zip");
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(one == ReadFile(dir / "two.zip"));
}

// A fixed tree whose archive bytes are pinned below: empty and one-byte files, text and
// noise, a nested directory, many small files, and members larger than every buffer the
// writer works with, so that each path of the writer is taken.
void WritePinnedFixture(const fs::path& src) {
  WriteFile(src / "empty.txt", "");
  WriteFile(src / "one.bin", "x");
  WriteFile(src / "manifest.json", "{\"name\": \"pinned\", \"version\": \"1.0\"}\n");
  WriteFile(src / "js/background.js", MixedContent(70000, 1));
  WriteFile(src / "js/lib/deep/util.js", MixedContent(4097, 2));
  for (int i = 0; i < 40; ++i)
    WriteFile(src / "locales" / ("l" + std::to_string(i)) / "messages.json", MixedContent(300 + 97 * i, 100 + i));
  WriteFile(src / "big/bundle.js", MixedContent(5 << 20, 3));
  WriteFile(src / "big/noise.bin", utils_test::RandomBytes(3 << 20, 4));
  WriteFile(src / "big/zeros.bin", std::string(2 << 20, '\0'));
}

// The backend knows an extension by the digests of its archive, so these bytes must never
// change: not between versions, not between platforms, not with the number of cores. The
// digest below is that of the archive this program has always written for the fixture.
// Should a new zlib compress level 5 differently, this test fails: shipping it would give
// every extension new digests at the backend, which then no longer recognises any of them.
TEST(ZipArchiveDirectory, PinnedArchiveBytes) {
  ScratchDir dir;
  WritePinnedFixture(dir / "src");
  for (int run = 0; run < 2; ++run) {
    const fs::path archive = dir / ("out" + std::to_string(run) + ".zip");
    auto st = utils::ZipArchiveDirectory((dir / "src").string(), archive.string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(utils::GetFileHashes(archive.string()).SHA256, "0bc90609f824e84f48996305c810d34c28533d9ef1c1a155b12d393bc53a0ab8") << "run " << run;
    EXPECT_EQ(ParseStrictly(ReadFile(archive)).size(), 48u);
  }
}

// The digests taken while the archive is written are those of the finished file, and the
// file is the one ZipArchiveDirectory writes.
TEST(ZipArchiveDirectory, HashedArchiveDigestsEqualThoseOfTheFile) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"no members", [](const fs::path& src) { fs::create_directories(src / "only/dirs"); }},
      {"one small member", [](const fs::path& src) { WriteFile(src / "a.txt", "a"); }},
      {"the pinned tree", [](const fs::path& src) { WritePinnedFixture(src); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = dir / c.name;
    c.make(src);
    const fs::path hashed = dir / (std::string(c.name) + ".hashed.zip");
    const fs::path plain = dir / (std::string(c.name) + ".zip");
    auto digests = utils::ZipArchiveDirectoryHashed(src.string(), hashed.string());
    ASSERT_TRUE(digests.has_value()) << digests.error().message();
    EXPECT_FALSE(digests->MD5.empty());
    EXPECT_EQ(*digests, utils::GetFileHashes(hashed.string()));
    ASSERT_TRUE(utils::ZipArchiveDirectory(src.string(), plain.string()).has_value());
    EXPECT_TRUE(ReadFile(plain) == ReadFile(hashed));
  }
  // A failure leaves no file and no digests.
  auto failed = utils::ZipArchiveDirectoryHashed((dir / "missing").string(), (dir / "failed.zip").string());
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(fs::exists(dir / "failed.zip"));
}

// Something that is not a regular file ends the archive with its error while the members
// walked before it are still being compressed; nothing of the archive stays.
TEST(ZipArchiveDirectory, WalkFailureAmongLargeMembersEndsTheArchive) {
  ScratchDir dir;
  for (int i = 0; i < 20; ++i) WriteFile(dir / "src" / ("f" + std::to_string(100 + i)), MixedContent(300000, i));
  ASSERT_EQ(std::system(("mkfifo '" + (dir / "src/f105.fifo").string() + "'").c_str()), 0);
  auto st = utils::ZipArchiveDirectory((dir / "src").string(), (dir / "out.zip").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("f105.fifo: not a regular file"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
}

TEST(ZipArchiveDirectory, EmptyTreeGivesAnEmptyArchive) {
  ScratchDir dir;
  fs::create_directories(dir / "src/only/dirs");
  ASSERT_TRUE(utils::ZipArchiveDirectory((dir / "src").string(), (dir / "out.zip").string()).has_value());
  const std::string zip = ReadFile(dir / "out.zip");
  EXPECT_EQ(zip.size(), 22u);
  EXPECT_TRUE(ParseStrictly(zip).empty());
  EXPECT_TRUE(ReadWithLibzip(dir / "out.zip").empty());
}

TEST(ZipArchiveDirectory, SourceThatIsNotADirectoryIsRefused) {
  ScratchDir dir;
  WriteFile(dir / "file.txt", "x");
  fs::create_directory(dir / "real_dir");
  fs::create_directory_symlink(dir / "real_dir", dir / "link_to_dir");
  for (const fs::path& src : {dir / "file.txt", dir / "link_to_dir"}) {
    WriteFile(dir / "out.zip", "old content");
    auto st = utils::ZipArchiveDirectory(src.string(), (dir / "out.zip").string());
    ASSERT_FALSE(st.has_value()) << src;
    EXPECT_EQ(st.error().message(), "ZipArchiveDirectory expects a directory as source");
    EXPECT_FALSE(fs::exists(dir / "out.zip")) << "a failed archive leaves no file";
  }
}

TEST(ZipArchiveDirectory, MissingSourceOrDestinationDirIsAnError) {
  ScratchDir dir;
  fs::create_directory(dir / "src");
  EXPECT_FALSE(utils::ZipArchiveDirectory((dir / "missing").string(), (dir / "out.zip").string()).has_value());
  EXPECT_FALSE(utils::ZipArchiveDirectory((dir / "src").string(), (dir / "no_dir/out.zip").string()).has_value());
}

// A link is never read through: not to a file (its content may lie anywhere, and the
// archive goes to the backend), not to a directory (a link back up the tree would never
// end), not dangling. Each ends the archive with an error naming it, and no file stays.
TEST(ZipArchiveDirectory, LinkOfAnyKindEndsTheArchiveWithAnError) {
  ScratchDir dir;
  WriteFile(dir / "outside.txt", "the user's private file");
  struct Case {
    const char* name;
    std::function<void(const fs::path& link)> make;
  } cases[] = {
      {"m_file", [&](const fs::path& l) { fs::create_symlink(dir / "outside.txt", l); }},
      {"m_loop", [&](const fs::path& l) { fs::create_directory_symlink(dir / "src", l); }},
      {"m_dangling", [&](const fs::path& l) { fs::create_symlink(dir / "nowhere", l); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "src");
    WriteFile(dir / "src/a.txt", "a");
    WriteFile(dir / "src/z.txt", "z");
    c.make(dir / "src" / c.name);
    auto st = utils::ZipArchiveDirectory((dir / "src").string(), (dir / "out.zip").string());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(c.name), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find("symbolic link"), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
  }
}

}  // namespace
