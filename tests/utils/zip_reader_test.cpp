/*
 * Tests utils::ZipReader and the entry-name helpers against archives built byte by byte with
 * zip_test::BuildZip, so that a CRC, a size, a method, the flags or a local name can be made to
 * disagree with the data. Each fixture test writes its archive into a fresh ScratchDir through
 * Write, opens it with ZipReader::Open, and then reads members with ReadEntry, ReadEntryTo or
 * CopyEntryToFile under a byte cap. Failures are checked by a substring of the error message and,
 * where asserted, by the "zip PATH: " prefix the message starts with. The bomb test also bounds
 * the growth of peak resident memory across its reads.
 */
#include "qz_scanner/utils/zip_reader.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/utils/test_dir.h"
#include "tests/utils/zip_builder.h"

namespace {

using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;
using zip_test::BuildZip;
using zip_test::Member;

// Peak resident memory of this process so far, in bytes.
uint64_t PeakRSS() {
#if defined(_WIN32)
  // The call requires cb to hold the struct's own size. PeakWorkingSetSize is the largest working
  // set the process has had, in bytes. The call's result is not checked, so a failed call leaves
  // the zeroed counters and returns 0.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<uint64_t>(counters.PeakWorkingSetSize);
#else
  // On Linux ru_maxrss is the high-water mark in kilobytes, which is why it is multiplied by 1024.
  // A later reading minus an earlier one is how far the peak rose in between.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

// Each test gets its own ScratchDir, which lives as long as the test, so archive names such as
// "a.zip" can be reused across tests.
class ZipReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    WriteFile(p, bytes);
    return p.string();
  }
  ScratchDir dir_;
};

// Entries must come back in the order they were passed to BuildZip. 3000 bytes of 'z' deflate to
// far fewer bytes, so CompressedSize < 3000 confirms method 8. Names ending in '/' and names
// ending in '\\' both count as directories.
TEST_F(ZipReaderTest, ListsMembersInCentralDirectoryOrder) {
  auto path = Write("a.zip", BuildZip({{.name = "z/last.exe", .data = std::string(3000, 'z')},
                                      {.name = "a.txt", .data = "abc", .deflate = false},
                                      {.name = "dir/", .data = "", .deflate = false},
                                      {.name = "win\\", .data = "", .deflate = false}}));
  auto zip = utils::ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();
  const auto& e = zip->Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Name, "z/last.exe");
  EXPECT_EQ(e[0].Size, 3000u);
  EXPECT_EQ(e[0].Method, 8);
  EXPECT_LT(e[0].CompressedSize, 3000u);
  EXPECT_EQ(e[1].Name, "a.txt");
  EXPECT_EQ(e[1].Method, 0);
  EXPECT_EQ(e[1].Index, 1u);
  EXPECT_FALSE(e[1].IsDirectory());
  EXPECT_TRUE(e[2].IsDirectory());
  EXPECT_TRUE(e[3].IsDirectory());
  // A sound archive opened with the checks reports no inconsistency.
  EXPECT_FALSE(zip->Inconsistency());
}

// Archives that other tools read but libzip's consistency checks refuse: opened without
// the checks on request, saying what the checks found; two members of one name are both
// listed and read, and are no fault.
TEST_F(ZipReaderTest, ArchivesTheChecksRefuseOpenOnRequest) {
  // The two contents differ, so in the duplicate-name case each read shows which member it
  // returned.
  const std::string setup = "MZ setup", other = "MZ other";
  const std::string sound = BuildZip({{.name = "setup.exe", .data = setup}});
  struct Case {
    const char* what;
    std::string bytes;
    const char* strictError;                // Open with the checks: refused with this
    bool inconsistent;                      // Inconsistency() with openInconsistent
    std::vector<std::string> contents;      // every member, read
  };
  // The last field lists every member's content in directory order. Only the duplicate name has
  // inconsistent == false: both members are listed and read, yet nothing is reported.
  const Case cases[] = {
      {"one byte appended", sound + "x", "Zip archive inconsistent", true, {setup}},
      {"a duplicate name",
       BuildZip({{.name = "setup.exe", .data = setup}, {.name = "setup.exe", .data = other, .deflate = false}}),
       "File already exists", false, {setup, other}},
      {"local header disagrees", BuildZip({{.name = "setup.exe", .data = setup, .localName = "setup.exf"}}),
       "Zip archive inconsistent", true, {setup}},
  };
  // A second archive in the comment passes the checks; libzip reads the first directory,
  // readers that search from the end the second.
  const std::string hidden = zip_test::WithComment(sound, BuildZip({{.name = "other.exe", .data = other}}));
  // The default, checked Open accepts this archive, because a second end record inside the comment
  // passes libzip's checks.
  ASSERT_TRUE(utils::ZipReader::Open(Write("hidden.zip", hidden)));
  // With openInconsistent the reader reports the second end record as the inconsistency, yet it
  // lists only the first directory's single member, setup.exe.
  auto twoDirectories = utils::ZipReader::Open(Write("hidden.zip", hidden), {.openInconsistent = true});
  ASSERT_TRUE(twoDirectories) << twoDirectories.error().message();
  ASSERT_TRUE(twoDirectories->Inconsistency());
  EXPECT_EQ(twoDirectories->Inconsistency()->message(),
            "zip " + (dir_ / "hidden.zip").string() + ": the archive comment holds another end of central directory");
  ASSERT_EQ(twoDirectories->Entries().size(), 1u);
  EXPECT_EQ(twoDirectories->Entries()[0].Name, "setup.exe");
  // For each case, the strict Open must fail with the expected substring and the lenient Open must
  // succeed. When an inconsistency is expected, its message must equal the strict error exactly,
  // so both paths report the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("a.zip", c.bytes);
    auto strict = utils::ZipReader::Open(path);
    ASSERT_FALSE(strict);
    EXPECT_NE(strict.error().message().find(c.strictError), std::string::npos) << strict.error().message();

    auto zip = utils::ZipReader::Open(path, {.openInconsistent = true});
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->Inconsistency().has_value(), c.inconsistent);
    if (c.inconsistent) {
      EXPECT_EQ(zip->Inconsistency()->message(), strict.error().message());
    }
    ASSERT_EQ(zip->Entries().size(), c.contents.size());
    for (size_t i = 0; i < c.contents.size(); ++i) {
      // The 1 MiB cap is far above the 8-byte contents, so the cap never decides these reads.
      auto bytes = zip->ReadEntry(i, 1 << 20);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(*bytes, c.contents[i]);
    }
  }
  // What cannot be opened without the checks either stays an error.
  const std::string truncated = Write("t.zip", sound.substr(0, sound.size() / 2));
  auto zip = utils::ZipReader::Open(truncated, {.openInconsistent = true});
  ASSERT_FALSE(zip);
  EXPECT_NE(zip.error().message().find("Not a zip archive"), std::string::npos) << zip.error().message();
}

// Every case builds one member named "m" holding 1000 'A's. Open succeeds in every case, so each
// fault is caught by ReadEntry. With cap 999, the declared 1000 is refused before any inflation. A
// declared size of 500 stops the inflation of 1000 bytes at byte 501. A declared size of 2000 is
// read with cap 5000, so the cap check passes and the early end of the data is what fails.
TEST_F(ZipReaderTest, ReadsOnlySoundMembersWithinTheirCap) {
  const std::string data(1000, 'A');
  struct Case {
    const char* what;
    Member member;
    uint64_t cap;
    const char* error;  // nullptr: the read succeeds with `data`
  };
  // Method 12 and flag bit 0 only relabel a normal deflate payload. Forty 0xff bytes are no valid
  // deflate stream; only the "read: " part of that message is fixed.
  const Case cases[] = {
      {"deflated", {.name = "m", .data = data}, 1000, nullptr},
      {"stored", {.name = "m", .data = data, .deflate = false}, 1000, nullptr},
      {"cap one below the size", {.name = "m", .data = data}, 999, "declares 1000 bytes, more than the limit of 999"},
      {"bad CRC, deflated", {.name = "m", .data = data, .crc = zip_test::Crc32(data) ^ 1}, 1000, "CRC error"},
      {"bad CRC, stored", {.name = "m", .data = data, .deflate = false, .crc = zip_test::Crc32(data) ^ 1}, 1000,
       "CRC error"},
      {"inflates past its declared size", {.name = "m", .data = data, .declaredSize = 500}, 1000,
       "the data run past the declared 500 bytes"},
      {"ends before its declared size", {.name = "m", .data = data, .declaredSize = 2000}, 5000,
       "the data end after 1000 of the declared 2000 bytes"},
      {"bzip2", {.name = "m", .data = data, .method = 12}, 1000, "unsupported compression method 12"},
      {"encrypted", {.name = "m", .data = data, .flags = 1}, 1000, "encrypted members are not read"},
      {"damaged deflate data", {.name = "m", .data = data, .payload = std::string(40, '\xff')}, 1000, "read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = Write("case.zip", BuildZip({c.member}));
    auto zip = utils::ZipReader::Open(path);
    ASSERT_TRUE(zip) << zip.error().message();
    auto got = zip->ReadEntry(0, c.cap);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, data);
    } else {
      // On an unexpected success, the message shows how many bytes came back.
      ASSERT_FALSE(got) << "read " << got->size() << " bytes";
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // rfind(prefix, 0) == 0 is a starts-with test: a read error must name both the archive path
      // and the member.
      EXPECT_EQ(got.error().message().rfind("zip " + path + ": m: ", 0), 0u) << got.error().message();
    }
  }
}

// DeflateZeros returns about 2 MB that inflate to 2 GiB of zeros, together with their true CRC, so
// only the declared sizes lie. 0xfffffffe is 4294967294, above the 1 GiB (1073741824) cap, so
// "huge" must be refused before inflation. "small" gets an 8 GiB cap, so only its declared 1000
// can stop it.
TEST_F(ZipReaderTest, BombsEndAsErrorsWithBoundedMemory) {
  uint32_t crc = 0;
  const uint64_t inflated = uint64_t{2} << 30;  // 2 GiB of zeros in about 2 MB
  const std::string payload = zip_test::DeflateZeros(inflated, &crc);
  auto path = Write("bomb.zip", BuildZip({
                                    // declares 1000 bytes, inflates to 2 GiB
                                    {.name = "small.exe", .payload = payload, .crc = crc, .declaredSize = 1000},
                                    // declares almost 4 GiB
                                    {.name = "huge.exe", .payload = payload, .crc = crc, .declaredSize = 0xfffffffe},
                                }));
  // The baseline is taken after the payload is built and written, so the bound at the end covers
  // only Open and the three reads.
  const uint64_t before = PeakRSS();
  auto zip = utils::ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();

  auto small = zip->ReadEntry(0, uint64_t{8} << 30);
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().message().find("the data run past the declared 1000 bytes"), std::string::npos)
      << small.error().message();

  auto huge = zip->ReadEntry(1, uint64_t{1} << 30);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("declares 4294967294 bytes, more than the limit of 1073741824"),
            std::string::npos)
      << huge.error().message();

  // Streamed, the bomb stops at the first byte past its declared size.
  uint64_t seen = 0;
  // ReadEntryTo hands the data to the callback in chunks. Counting them shows that exactly the
  // declared 1000 bytes were delivered before the error, and none past them.
  auto streamed = zip->ReadEntryTo(0, uint64_t{8} << 30, [&](std::string_view chunk) -> base::Status {
    seen += chunk.size();
    return {};
  });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(seen, 1000u);
  // 64 MiB is far below the 2 GiB the bomb inflates to, so no read can have held its output.
  EXPECT_LT(PeakRSS() - before, uint64_t{64} << 20);
}

// Every case must fail Open, and its message must start with "zip PATH: ". For the directory the
// expected substring is empty, which any message contains, so only that prefix is checked.
TEST_F(ZipReaderTest, DamagedArchivesFailToOpen) {
  const std::string sound = BuildZip({{.name = "a.exe", .data = std::string(5000, 'a')}});
  std::filesystem::create_directory(dir_ / "folder.zip");
  struct Case {
    const char* what;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"truncated", Write("truncated.zip", sound.substr(0, sound.size() / 2)), "Not a zip archive"},
      {"not an archive", Write("text.zip", "just some text, no archive at all"), "Not a zip archive"},
      {"empty file", Write("empty.zip", ""), "Not a zip archive"},
      {"local header disagrees",
       Write("incons.zip", BuildZip({{.name = "a.exe", .data = "MZ", .localName = "b.exe"}})), "inconsistent"},
      {"missing", (dir_ / "missing.zip").string(), "No such file"},
      {"a directory", (dir_ / "folder.zip").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto zip = utils::ZipReader::Open(c.path);
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message().rfind("zip " + c.path + ": ", 0), 0u) << zip.error().message();
    EXPECT_NE(zip.error().message().find(c.error), std::string::npos) << zip.error().message();
  }
}

// The first member's stored name climbs two levels. The check at 421 shows that CopyEntryToFile
// wrote only to the given path, and not to where the stored name would lead from dir_. The cap
// equals the data size exactly.
TEST_F(ZipReaderTest, CopyStreamsTheMemberAndRemovesAFailedCopy) {
  const std::string data = utils_test::MixedContent(3 << 20, 7);
  auto path = Write("c.zip", BuildZip({{.name = "../../escape.exe", .data = data},
                                      {.name = "bad.exe", .data = data, .crc = zip_test::Crc32(data) ^ 1}}));
  auto zip = utils::ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();

  const std::string good = (dir_ / "good.bin").string();
  ASSERT_TRUE(zip->CopyEntryToFile(0, data.size(), good));
  EXPECT_EQ(ReadFile(good), data);
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path().parent_path() / "escape.exe"));

  const std::string bad = (dir_ / "bad.bin").string();
  // The CRC differs in one bit, so the copy fails, and the partly written file must not be left
  // behind.
  auto st = zip->CopyEntryToFile(1, data.size(), bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("CRC error"), std::string::npos) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(bad));

  // A destination whose parent directories are missing fails with an "open " error.
  auto unwritable = zip->CopyEntryToFile(0, data.size(), (dir_ / "no/such/dir/x.bin").string());
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().message().find("open "), std::string::npos) << unwritable.error().message();
}

// Names are refused with "is unsafe" when they contain a ".." component, start with '/' or '\\',
// start with a drive letter, or reduce to nothing, as "" and "./" do. Accepted names drop "."
// components, doubled separators and trailing separators, and '\\' becomes '/'. The base name is
// the part after the last separator of either kind, even for refused names, and it is empty when
// the name ends in a separator.
TEST(ZipEntryNames, SafePathsAndBaseNames) {
  struct Case {
    const char* stored;
    const char* safe;  // nullptr: refused
    const char* base;
  };
  const Case cases[] = {
      {"a/b/setup.exe", "a/b/setup.exe", "setup.exe"},
      {"./a//b.exe", "a/b.exe", "b.exe"},
      {"win\\dir\\x.exe", "win/dir/x.exe", "x.exe"},
      {"payload\\setup.exe", "payload/setup.exe", "setup.exe"},
      {"mixed/dir\\x.exe", "mixed/dir/x.exe", "x.exe"},
      {"../../etc/passwd", nullptr, "passwd"},
      {"a/../../b.exe", nullptr, "b.exe"},
      {"a\\..\\b.exe", nullptr, "b.exe"},
      {"/etc/passwd", nullptr, "passwd"},
      {"\\windows\\x.exe", nullptr, "x.exe"},
      {"C:/x.exe", nullptr, "x.exe"},
      {"", nullptr, ""},
      {"dir/", "dir", ""},
      {"dir\\", "dir", ""},
      {"./", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto safe = utils::ZipEntrySafePath(c.stored);
    if (c.safe == nullptr) {
      // The message after ASSERT_FALSE is streamed only when the assertion fails, that is, when
      // safe holds a value, so *safe is dereferenced only then.
      ASSERT_FALSE(safe) << *safe;
      EXPECT_NE(safe.error().message().find("is unsafe"), std::string::npos) << safe.error().message();
    } else {
      ASSERT_TRUE(safe) << safe.error().message();
      EXPECT_EQ(*safe, c.safe);
    }
    EXPECT_EQ(utils::ZipEntryBaseName(c.stored), c.base);
  }
}

}  // namespace
