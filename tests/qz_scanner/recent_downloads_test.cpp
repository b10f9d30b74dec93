/*
 * Tests the recent-downloads scanner against a temporary home directory. The scanner walks the
 * configured directories and admits files by pattern and size. It reports plain files in place and
 * reports zip members through copies in its own directory under the run directory, falling back to
 * the archive itself when the archive is not read whole. CapturingScanner overrides the hand-over
 * and collects results in found_, while the fixture collects log lines and error reports, so each
 * test can check which results come out, in what order, and which errors explain the rest. The
 * last test uses the real hand-over against the development backend.
 */
#include "qz_scanner/recent_downloads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/utils_debug.h"
#include "tests/devbackend/devbackend_fixture.h"
#include "tests/utils/test_dir.h"
#include "tests/utils/zip_builder.h"

namespace qz_scanner {
namespace {

namespace fs = std::filesystem;
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;
using zip_test::BuildZip;

// Sets the modification time of `p` itself (a link is not followed), in seconds since 1970.
void SetMTime(const fs::path& p, int64_t seconds) {
  // The first timespec is the access time and the second the modification time; both are set to
  // `seconds` with no nanoseconds.
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Reads ru_maxrss as kilobytes, so multiplying by 1024 gives bytes; it is a high-water mark, so a
// difference between two readings shows only how far the peak rose.
uint64_t PeakRSS() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// Counts regular files at any depth; the tests use it to count the member copies left in the
// scanner's directory.
size_t FilesIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Drops the effective user to "nobody" for its lifetime, so that permissions apply even to
// root (which the tests run as); the saved user restores root afterwards.
class AsNobody {
 public:
  // ok is true when the process is not root, since nothing needs dropping then, or when the
  // effective user could be changed.
  AsNobody() : ok_(geteuid() != 0 || seteuid(65534) == 0) {}
  ~AsNobody() {
    // The effective user goes back to root only when the real user is root, which the saved user
    // allows.
    if (getuid() == 0) (void)seteuid(0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Keeps what the scan hands over in `found` instead of classifying it.
class CapturingScanner : public RecentDownloadScanner {
 public:
  // `found` is held by reference, so the vector must outlive the scanner; the fixture passes its
  // own found_.
  CapturingScanner(config::ScannerConfigBase cfg, std::vector<SharedResult>& found)
      : RecentDownloadScanner(std::move(cfg)), found_(found) {}

 protected:
  // Results are kept here and go no further, so no classification or backend is involved.
  void handOverResult(const SharedResult& result) override { found_.push_back(result); }

 private:
  std::vector<SharedResult>& found_;
};

// A synthetic home directory, a run directory for the scanners' copies, and the log lines.
class RecentDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scan directories are given relative to the home directory, so pointing HomeDir at home_
    // keeps every walk inside the scratch tree.
    run::SettingsAtStart().HomeDir = home_.path().string();
    // Log lines are appended under logMu_, the same mutex Logs() takes before reading.
    utils::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_ += line;
    });
  }
  // Removes the sink before the fixture and its logs_ are destroyed.
  void TearDown() override { utils::SetLogSinkForTesting({}); }

  fs::path Downloads() const { return home_ / "Downloads"; }

  // A scanner of `dirs` (relative to the home directory) whose results are collected.
  std::unique_ptr<RecentDownloadScanner> MakeScanner(std::vector<std::string> dirs = {"Downloads"},
                                                     int64_t maxFileSize = 0,
                                                     std::vector<std::string> types = {"*.exe", "*.zip"}) {
    // A maxFileSize of 0 sets no size limit. The temporary directory is set before init, which
    // creates the scanner's own directory beneath it, and the error sink is attached once init has
    // succeeded.
    auto scanner = std::make_unique<CapturingScanner>(
        config::ScannerConfigBase{std::move(dirs), std::move(types), maxFileSize, ""}, found_);
    scanner->setTempDirectory(run_.path().string());
    EXPECT_TRUE(scanner->init());
    scanner->setErrorSinkForTesting([this](const base::Error& e) { errors_.push_back(e.message()); });
    return scanner;
  }

  std::string Logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  std::vector<std::string> FoundPaths() const {
    std::vector<std::string> out;
    // Each entry reads "<path relative to home>:<Name>", for example
    // "Downloads/bundle.zip:one.exe", which makes a failing comparison easy to read.
    for (const auto& r : found_) out.push_back(fs::relative(r->FilePath, home_.path()).string() + ":" + r->Name);
    return out;
  }

  ScratchDir home_;
  ScratchDir run_;
  std::vector<SharedResult> found_;
  std::vector<std::string> errors_;  // the "SCANNER_ERROR" reports, in order
  std::mutex logMu_;
  std::string logs_;
};

TEST_F(RecentDownloadsTest, FindsExecutablesAndArchiveMembersInWalkOrder) {
  const std::string setup = "MZ setup", inner = "MZ inner", one = "MZ one", two = "MZ two", later = "MZ later",
                    escape = "MZ climbs out";
  WriteFile(Downloads() / "SETUP.EXE", setup);
  WriteFile(Downloads() / "a" / "inner.exe", inner);
  WriteFile(Downloads() / "bundle.zip",
            BuildZip({{.name = "one.exe", .data = one},
                      {.name = "sub/TWO.EXE", .data = two, .deflate = false},
                      {.name = "nested.zip", .data = BuildZip({{.name = "deep.exe", .data = "MZ deep"}})},
                      {.name = "readme.txt", .data = "not admitted"}}));
  WriteFile(Downloads() / "empty.exe", "");
  WriteFile(Downloads() / "notes.txt", "not admitted");
  WriteFile(Downloads() / "old.zip" / "later.exe", later);  // a directory named like an archive
  WriteFile(Downloads() / "zz_climb.zip", BuildZip({{.name = "../../escape.exe", .data = escape}}));
  const int64_t now = utils::NowUnixSeconds();
  // ModifiedTimeDiffSec is the current time minus the modification time, so a file dated 500 s
  // ahead gives -500 and members of bundle.zip inherit the archive's 1000.
  SetMTime(Downloads() / "SETUP.EXE", now + 500);  // dated in the future
  SetMTime(Downloads() / "bundle.zip", now - 1000);

  auto scanner = MakeScanner();
  scanner->startScan();

  const fs::path temp = scanner->getTempDirectory();
  ASSERT_EQ(temp.parent_path(), run_.path());
  struct Expected {
    std::string filePath;  // below Downloads
    std::string name;
    std::string content;
    bool member;
    int64_t age;  // expected ModifiedTimeDiffSec, within a few seconds
  };
  // Not expected: readme.txt and notes.txt fail the patterns, nested.zip is not opened, and
  // old.zip is a directory whose later.exe is still walked. A member keeps only its last path
  // component, so sub/TWO.EXE becomes TWO.EXE and ../../escape.exe becomes escape.exe.
  const Expected expected[] = {
      {"SETUP.EXE", "SETUP.EXE", setup, false, -500},
      {"a/inner.exe", "inner.exe", inner, false, 0},
      {"bundle.zip", "one.exe", one, true, 1000},
      {"bundle.zip", "TWO.EXE", two, true, 1000},
      {"empty.exe", "empty.exe", "", false, 0},
      {"old.zip/later.exe", "later.exe", later, false, 0},
      {"zz_climb.zip", "escape.exe", escape, true, 0},
  };
  ASSERT_EQ(found_.size(), std::size(expected)) << ::testing::PrintToString(FoundPaths());
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const api::ScannerResults& r = *found_[i];
    SCOPED_TRACE(e.filePath + ":" + e.name);
    EXPECT_EQ(r.ScannerType, "RECENT_DOWNLOADS");
    EXPECT_EQ(r.FilePath, (Downloads() / e.filePath).string());
    EXPECT_EQ(r.Name, e.name);
    EXPECT_EQ(r.FileName, e.name);
    EXPECT_EQ(r.Hashes, utils::GetFileHashesFromContent(e.content));
    EXPECT_EQ(r.Id, r.Hashes.MD5);
    EXPECT_EQ(utils::ToJSON(r.Info).value_or(""), "\"PE header info here\"");
    EXPECT_NEAR(static_cast<double>(r.ModifiedTimeDiffSec), static_cast<double>(e.age), 5.0);
    if (e.member) {
      // The copy is a fresh name in the scanner's own directory, whatever the stored name.
      EXPECT_EQ(fs::path(r.UploadableFilePath).parent_path(), temp);
      EXPECT_EQ(fs::path(r.UploadableFilePath).extension(), ".exe");
      EXPECT_EQ(ReadFile(r.UploadableFilePath), e.content);
      EXPECT_EQ(r.FileSize, static_cast<int64_t>(e.content.size()));
    } else {
      EXPECT_EQ(r.UploadableFilePath, r.FilePath);
      EXPECT_EQ(r.FileSize, static_cast<int64_t>(e.content.size()));
    }
  }
  // Three copies, one each for one.exe, TWO.EXE and escape.exe; plain files are reported in place
  // and add none.
  EXPECT_EQ(FilesIn(temp), 3u);
  // The member named with "../" was copied under a fresh name and nothing was written above the
  // run directory.
  EXPECT_FALSE(fs::exists(run_.path().parent_path() / "escape.exe"));
  const std::string logs = Logs();
  EXPECT_NE(logs.find("RECENT DOWNLOAD dir: [ " + Downloads().string() + " ]"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Error while processing " + (Downloads() / "old.zip").string() + ": zip "), std::string::npos)
      << logs;
  // A directory named like an archive is no candidate file: logged, not reported.
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

TEST_F(RecentDownloadsTest, ArchiveWhoseThirdMemberFailsItsChecksumIsClassifiedItself) {
  const std::string bad = "MZ third";
  WriteFile(Downloads() / "a.zip", BuildZip({{.name = "1.exe", .data = "MZ first"},
                                             {.name = "2.exe", .data = "MZ second"},
                                             {.name = "3.exe", .data = bad, .crc = zip_test::Crc32(bad) ^ 0x10}}));
  WriteFile(Downloads() / "b.exe", "MZ after");
  auto scanner = MakeScanner();
  scanner->startScan();
  // The sound members as ever, and the archive itself in place of the third.
  EXPECT_EQ(FoundPaths(), std::vector<std::string>({"Downloads/a.zip:1.exe", "Downloads/a.zip:2.exe",
                                                    "Downloads/a.zip:a.zip", "Downloads/b.exe:b.exe"}));
  // Only the two sound members left copies; the failed member's copy does not remain.
  EXPECT_EQ(FilesIn(scanner->getTempDirectory()), 2u);
  const api::ScannerResults& itself = *found_.at(2);
  EXPECT_EQ(itself.UploadableFilePath, (Downloads() / "a.zip").string());
  EXPECT_EQ(itself.Hashes, utils::GetFileHashes((Downloads() / "a.zip").string()));
  EXPECT_EQ(itself.FileSize, static_cast<int64_t>(fs::file_size(Downloads() / "a.zip")));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Zip archive [" + (Downloads() / "a.zip").string() +
                            "] is not read whole, the archive is classified itself: 1 member cannot be read: "
                            "[3.exe: read: CRC error]");
}

TEST_F(RecentDownloadsTest, HostileArchivesFailAloneWithBoundedMemory) {
  uint32_t crc = 0;
  // The deflate stream expands to 2 GiB of zeros, and `crc` receives its checksum so that only the
  // size checks can stop it.
  const std::string bomb = zip_test::DeflateZeros(uint64_t{2} << 30, &crc);  // 2 GiB of zeros in 2 MB
  const std::string sound = BuildZip({{.name = "x.exe", .data = std::string(100000, 'x')}});
  struct Case {
    const char* file;
    std::string bytes;
    const char* error;
  };
  // bomb.zip declares 1000 bytes and is stopped when the data run past them; huge.zip declares
  // 0xfffffffe bytes, above the 1 GiB limit named in its error; truncated.zip loses its last 30
  // bytes and is no longer recognised; method 12 is refused as unsupported.
  const Case cases[] = {
      {"bomb.zip", BuildZip({{.name = "b.exe", .payload = bomb, .crc = crc, .declaredSize = 1000}}),
       "the data run past the declared 1000 bytes"},
      {"huge.zip", BuildZip({{.name = "h.exe", .payload = bomb, .crc = crc, .declaredSize = 0xfffffffe}}),
       "declares 4294967294 bytes, more than the limit of 1073741824"},
      {"truncated.zip", sound.substr(0, sound.size() - 30), "Not a zip archive"},
      {"bzip2.zip", BuildZip({{.name = "m.exe", .data = "MZ", .method = 12}}), "unsupported compression method 12"},
  };
  for (const Case& c : cases) WriteFile(Downloads() / c.file, c.bytes);
  // A large executable beside them: hashed by streaming, never held.
  WriteFile(Downloads() / "large.exe", utils_test::MixedContent(48 << 20, 3));

  // The peak is measured before the scanner exists, so a rise of less than 64 MiB shows that
  // neither the 48 MiB file nor the expanded stream was held in memory.
  const uint64_t before = PeakRSS();
  auto scanner = MakeScanner();  // MaxFileSize 0: no limit from the configuration
  scanner->startScan();
  EXPECT_LT(PeakRSS() - before, uint64_t{64} << 20);

  // Each archive is classified itself; its members are not.
  EXPECT_EQ(FoundPaths(), std::vector<std::string>({"Downloads/bomb.zip:bomb.zip", "Downloads/bzip2.zip:bzip2.zip",
                                                    "Downloads/huge.zip:huge.zip", "Downloads/large.exe:large.exe",
                                                    "Downloads/truncated.zip:truncated.zip"}));
  EXPECT_EQ(found_.at(3)->Hashes, utils::GetFileHashes((Downloads() / "large.exe").string()));
  // No copy is left behind by any refused member.
  EXPECT_EQ(FilesIn(scanner->getTempDirectory()), 0u);
  ASSERT_EQ(errors_.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string archive = "Zip archive [" + (Downloads() / c.file).string() + "]";
    // Errors are matched by archive prefix, so the test does not depend on the order in which they
    // are reported.
    auto it = std::find_if(errors_.begin(), errors_.end(), [&](const std::string& e) { return e.starts_with(archive); });
    ASSERT_NE(it, errors_.end()) << ::testing::PrintToString(errors_);
    EXPECT_NE(it->find(c.error), std::string::npos) << *it;
  }
}

TEST_F(RecentDownloadsTest, AdmissionFollowsTheConfiguration) {
  WriteFile(Downloads() / "big.exe", std::string(2001, 'b'));
  WriteFile(Downloads() / "fits.exe", std::string(2000, 'f'));
  WriteFile(Downloads() / "notes.txt", "text");
  WriteFile(Downloads() / "sizes.zip", BuildZip({{.name = "big.exe", .data = std::string(2001, 'B')},
                                                 {.name = "fits.exe", .data = std::string(2000, 'F')}}));
  // With a 2000-byte limit the 2001-byte file is refused and the 2000-byte one passes; members are
  // judged by their declared size, so sizes.zip yields only fits.exe.
  auto scanner = MakeScanner({"Downloads"}, 2000, {"*.exe", "*.zip", "*.txt"});
  scanner->startScan();
  // Equal to the limit passes, one byte more does not; members go by their declared size.
  EXPECT_EQ(FoundPaths(), std::vector<std::string>({"Downloads/fits.exe:fits.exe", "Downloads/sizes.zip:fits.exe"}));
  const std::string logs = Logs();
  // notes.txt matches "*.txt" but is an unknown type: it is logged and yields no result.
  EXPECT_NE(logs.find("Error while processing " + (Downloads() / "notes.txt").string() +
                      ": Unknown file type encountered"),
            std::string::npos)
      << logs;

  // found_ gathers results from every scanner, so it is emptied before the second run.
  found_.clear();
  auto unlimited = MakeScanner({"Downloads"}, 0);
  unlimited->startScan();
  EXPECT_EQ(FoundPaths(), std::vector<std::string>({"Downloads/big.exe:big.exe", "Downloads/fits.exe:fits.exe",
                                                    "Downloads/sizes.zip:big.exe", "Downloads/sizes.zip:fits.exe"}));
}

TEST_F(RecentDownloadsTest, MemberWithoutCopyIsStillClassified) {
  WriteFile(Downloads() / "a.zip", BuildZip({{.name = "m.exe", .data = "MZ member"}}));
  auto scanner =
      std::make_unique<CapturingScanner>(config::ScannerConfigBase{{"Downloads"}, {"*.exe", "*.zip"}, 0, ""}, found_);
  // A run directory that does not exist: the scanner's directory falls back to it, and
  // no copy can be made there.
  scanner->setTempDirectory((run_ / "missing").string());
  ASSERT_TRUE(scanner->init());
  scanner->startScan();
  ASSERT_EQ(found_.size(), 1u);
  // Without a copy the member still carries hashes of its content, taken while it was read, but no
  // uploadable path and a FileSize of 0.
  EXPECT_EQ(found_[0]->UploadableFilePath, "");
  EXPECT_EQ(found_[0]->FileSize, 0);
  EXPECT_EQ(found_[0]->Hashes, utils::GetFileHashesFromContent("MZ member"));
  const std::string logs = Logs();
  // Both lines show an empty path, because no copy was made.
  EXPECT_NE(logs.find("Temp file: \n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Can't stat \n"), std::string::npos) << logs;
}

// The copies of archive members share one budget: a member past it is still hashed and
// classified, without a copy (as when none can be made). The budget never goes past half
// of the free space of the volume the copies go to.
TEST_F(RecentDownloadsTest, MembersPastTheCopyBudgetAreClassifiedWithoutACopy) {
  struct Case {
    const char* name;
    uint64_t budget;
    size_t memberSize;
    bool smallVolume;                // the copies go to a 64 KiB file system
    std::vector<bool> wantCopies;    // per member, in order
  };
  // With a budget of 2500 and members of 1000 bytes, two copies use 2000 and a third would need
  // 3000, so members 2 and 3 get none. On the 64 KiB volume half the free space is under 32 KiB,
  // so one 20000-byte copy fits and a second would need 40000.
  const Case cases[] = {
      {"budget set for the test", 2500, 1000, false, {true, true, false, false}},
      {"half of the volume's free space", uint64_t{1} << 30, 20000, true, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    found_.clear();
    std::vector<std::string> members;
    std::vector<zip_test::Member> zip;
    for (int i = 0; i < 4; ++i) {
      // Each member is memberSize bytes long, "MZ" plus seeded random bytes, so every member has
      // its own content and its own hashes.
      members.push_back("MZ" + utils_test::RandomBytes(c.memberSize - 2, static_cast<unsigned>(i)));
      zip.push_back({.name = "m" + std::to_string(i) + ".exe", .data = members.back()});
    }
    WriteFile(Downloads() / "a.zip", BuildZip(zip));
    std::optional<utils_test::SmallFileSystem> volume;
    auto scanner =
        std::make_unique<CapturingScanner>(config::ScannerConfigBase{{"Downloads"}, {"*.exe", "*.zip"}, 0, ""}, found_);
    if (c.smallVolume) {
      volume.emplace(utils_test::SmallFileSystem::kSize);
      if (!volume->mounted()) {
        volume.reset();
        // Without a mounted volume of its own there is no small free space to measure, so this
        // case checks nothing.
        continue;  // no file system of its own to measure
      }
      scanner->setTempDirectory(volume->path().string());
    } else {
      scanner->setTempDirectory(run_.path().string());
    }
    ASSERT_TRUE(scanner->init());
    // The budget is set after init and before the scan that spends it.
    scanner->setCopyBudget(c.budget);
    scanner->startScan();

    ASSERT_EQ(found_.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(found_[i]->Hashes, utils::GetFileHashesFromContent(members[i]));
      if (c.wantCopies[i]) {
        EXPECT_EQ(ReadFile(found_[i]->UploadableFilePath), members[i]);
        EXPECT_EQ(found_[i]->FileSize, static_cast<int64_t>(members[i].size()));
      } else {
        EXPECT_EQ(found_[i]->UploadableFilePath, "");
        EXPECT_EQ(found_[i]->FileSize, 0);
      }
    }
  }
}

// A link is reported as what it is and never read through, whatever its name says.
TEST_F(RecentDownloadsTest, LinkNamedLikeAnExecutableIsReportedAndNeverReadThrough) {
  WriteFile(home_ / "private" / "secret.bin", "MZ the user's private file");
  WriteFile(home_ / "private" / "secret.zip", BuildZip({{.name = "s.exe", .data = "MZ private member"}}));
  WriteFile(Downloads() / "z.exe", "MZ a real download");
  // Both links point outside Downloads, one named as an executable and one as an archive; neither
  // target may be read or reported.
  fs::create_symlink(home_ / "private" / "secret.bin", Downloads() / "x.exe");
  fs::create_symlink(home_ / "private" / "secret.zip", Downloads() / "y.zip");
  auto scanner = MakeScanner();
  scanner->startScan();
  EXPECT_EQ(FoundPaths(), std::vector<std::string>{"Downloads/z.exe:z.exe"});
  const std::string logs = Logs();
  for (const char* link : {"x.exe", "y.zip"}) {
    const size_t at = logs.find("Error while processing " + (Downloads() / link).string() + ": ");
    ASSERT_NE(at, std::string::npos) << logs;
    EXPECT_NE(logs.find("symbolic link", at), std::string::npos) << logs.substr(at, 200);
  }
  // A candidate that yields nothing is reported, not only logged.
  EXPECT_EQ(errors_, std::vector<std::string>({"Error while processing " + (Downloads() / "x.exe").string() + ": " +
                                                   (Downloads() / "x.exe").string() +
                                                   " is a symbolic link, which is not read through",
                                               "Error while processing " + (Downloads() / "y.zip").string() + ": " +
                                                   (Downloads() / "y.zip").string() +
                                                   " is a symbolic link, which is not read through"}));
}

// Archives as other tools read them: what libzip's checks refuse, duplicate names,
// unreadable members, streamed archives and Windows names. Each case is one archive in
// Downloads; the members classified, whether the archive is classified itself, and the
// one error that says why.
TEST_F(RecentDownloadsTest, ArchivesAreReadAsOtherToolsReadThem) {
  const std::string setup = "MZ setup", other = "MZ other";
  const std::string sound = BuildZip({{.name = "setup.exe", .data = setup}});
  std::vector<zip_test::Member> many = {{.name = "setup.exe", .data = setup}};
  // Flag bit 0 marks a zip member as encrypted, so all twelve e*.exe members cannot be read.
  for (int i = 0; i < 12; ++i) many.push_back({.name = "e" + std::to_string(i) + ".exe", .data = "MZ", .flags = 1});
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> types;
    std::vector<std::string> members;  // "<name>=<content>" of the members classified, in order
    bool itself;                        // the archive is classified itself, with one error
    const char* error;                  // in that error (after "the archive is classified itself: ")
  };
  // The expected error text uses "%" where the archive path goes, and the loop fills it in.
  // Duplicate names, data descriptors, directory entries and backslash separators are read without
  // error; "payload\\setup.exe" is reported as setup.exe.
  const Case cases[] = {
      {"one appended byte", sound + "x", {"*.exe", "*.zip"}, {"setup.exe=" + setup}, true,
       "other readers may see other members: [zip %: Zip archive inconsistent]"},
      {"a second directory in the comment",
       zip_test::WithComment(sound, BuildZip({{.name = "other.exe", .data = other}})), {"*.exe", "*.zip"},
       {"setup.exe=" + setup}, true,
       "other readers may see other members: [zip %: the archive comment holds another end of central directory]"},
      {"a duplicate name",
       BuildZip({{.name = "setup.exe", .data = setup}, {.name = "dir/setup.exe", .data = other, .deflate = false},
                 {.name = "setup.exe", .data = other}}),
       {"*.exe", "*.zip"}, {"setup.exe=" + setup, "setup.exe=" + other, "setup.exe=" + other}, false, ""},
      {"a bzip2 member beside setup.exe",
       BuildZip({{.name = "setup.exe", .data = setup}, {.name = "b.exe", .data = "MZ", .method = 12}}),
       {"*.exe", "*.zip"}, {"setup.exe=" + setup}, true,
       "1 member cannot be read: [b.exe: unsupported compression method 12]"},
      {"an encrypted member beside setup.exe",
       BuildZip({{.name = "x/secret.exe", .data = "MZ", .flags = 1}, {.name = "setup.exe", .data = setup}}),
       {"*.exe", "*.zip"}, {"setup.exe=" + setup}, true,
       "1 member cannot be read: [x/secret.exe: encrypted members are not read]"},
      {"twelve unreadable members: ten named, two counted", BuildZip(many), {"*.exe", "*.zip"},
       {"setup.exe=" + setup}, true,
       "12 members cannot be read: [e0.exe: encrypted members are not read] [e1.exe: encrypted members are not "
       "read] [e2.exe: encrypted members are not read] [e3.exe: encrypted members are not read] [e4.exe: "
       "encrypted members are not read] [e5.exe: encrypted members are not read] [e6.exe: encrypted members are "
       "not read] [e7.exe: encrypted members are not read] [e8.exe: encrypted members are not read] [e9.exe: "
       "encrypted members are not read] and 2 more"},
      {"a streamed archive (data descriptors)",
       BuildZip({{.name = "setup.exe", .data = setup, .dataDescriptor = true},
                 {.name = "other.exe", .data = other, .deflate = false, .dataDescriptor = true}}),
       {"*.exe", "*.zip"}, {"setup.exe=" + setup, "other.exe=" + other}, false, ""},
      {"directory entries and empty names under *",
       BuildZip({{.name = "dir/", .data = "", .deflate = false}, {.name = "win\\", .data = "", .deflate = false},
                 {.name = "setup.exe", .data = setup}, {.name = "a/b/", .data = "", .deflate = false}}),
       {"*"}, {"setup.exe=" + setup}, false, ""},
      {"payload\\setup.exe under *.exe", BuildZip({{.name = "payload\\setup.exe", .data = setup}}),
       {"*.exe", "*.zip"}, {"setup.exe=" + setup}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir run;
    found_.clear();
    errors_.clear();
    // Each case starts with an empty Downloads holding only a.zip, so every result must come from
    // that archive.
    fs::remove_all(Downloads());
    const fs::path archive = Downloads() / "a.zip";
    WriteFile(archive, c.bytes);
    auto scanner = MakeScanner({"Downloads"}, 0, c.types);
    scanner->startScan();

    std::vector<std::string> members;
    bool itself = false;
    for (const SharedResult& r : found_) {
      EXPECT_EQ(r->FilePath, archive.string());
      // A result whose uploadable path is the archive itself is the fallback result; it must come
      // at most once, after all members, with the whole archive's hashes and size.
      if (r->UploadableFilePath == archive.string()) {
        EXPECT_FALSE(itself) << "the archive twice";
        itself = true;
        EXPECT_EQ(r->Name, "a.zip");
        EXPECT_EQ(r->FileName, "a.zip");
        EXPECT_EQ(r->Hashes, utils::GetFileHashesFromContent(c.bytes));
        EXPECT_EQ(r->Id, r->Hashes.MD5);
        EXPECT_EQ(r->FileSize, static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(utils::ToJSON(r->Info).value_or(""), "\"PE header info here\"");
        continue;
      }
      EXPECT_FALSE(itself) << "the archive comes after its members";
      // A member's content is read back from its copy, so the hashes are checked against what was
      // actually written.
      const std::string content = ReadFile(r->UploadableFilePath);
      EXPECT_EQ(r->Hashes, utils::GetFileHashesFromContent(content));
      members.push_back(r->Name + "=" + content);
    }
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(itself, c.itself);
    if (c.itself) {
      std::string error = c.error;
      if (size_t at = error.find('%'); at != std::string::npos) error.replace(at, 1, archive.string());
      EXPECT_EQ(errors_, std::vector<std::string>{"Zip archive [" + archive.string() +
                                                  "] is not read whole, the archive is classified itself: " + error});
    } else {
      EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
    }
  }
}

// A candidate that yields no result at all is reported with the reason; a configured type
// that is not read, and a directory named like an archive, are only logged.
TEST_F(RecentDownloadsTest, CandidatesThatYieldNothingAreReported) {
  WriteFile(Downloads() / "notes.txt", "text");
  fs::create_directories(Downloads() / "old.zip");
  // FIFOs named as an executable and as an archive are candidates by name but not regular files,
  // so each yields an error and no result.
  ASSERT_EQ(mkfifo((Downloads() / "pipe.exe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((Downloads() / "pipe.zip").c_str(), 0600), 0);
  auto scanner = MakeScanner({"Downloads"}, 0, {"*.exe", "*.zip", "*.txt"});
  scanner->startScan();
  EXPECT_TRUE(found_.empty());
  // Only the two FIFOs are reported; notes.txt and the directory old.zip are only logged.
  ASSERT_EQ(errors_.size(), 2u) << ::testing::PrintToString(errors_);
  for (size_t i = 0; i < 2; ++i) {
    const std::string path = (Downloads() / (i == 0 ? "pipe.exe" : "pipe.zip")).string();
    EXPECT_TRUE(errors_[i].starts_with("Error while processing " + path + ": " + path + " is not a regular file"))
        << errors_[i];
  }
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Error while processing " + (Downloads() / "notes.txt").string() +
                      ": Unknown file type encountered"),
            std::string::npos)
      << logs;
}

// An executable that cannot be read, and an archive that can neither be opened nor read
// itself: each is reported with its reason.
TEST_F(RecentDownloadsTest, UnreadableCandidatesAreReported) {
  WriteFile(Downloads() / "locked.exe", "MZ locked");
  WriteFile(Downloads() / "locked.zip", "not even an archive");
  // With no permissions on the files and read-and-search access for others on the directories,
  // user nobody can reach both files but open neither.
  fs::permissions(Downloads() / "locked.exe", fs::perms::none);
  fs::permissions(Downloads() / "locked.zip", fs::perms::none);
  for (const fs::path& dir : {home_.path(), Downloads()}) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  }
  auto scanner = MakeScanner();
  {
    AsNobody nobody;
    // GTEST_SKIP returns from the test, and the AsNobody destructor still restores root on the way
    // out.
    if (!nobody.ok()) GTEST_SKIP() << "cannot leave root to make a file unreadable";
    scanner->startScan();
  }
  EXPECT_TRUE(found_.empty());
  ASSERT_EQ(errors_.size(), 2u) << ::testing::PrintToString(errors_);
  const std::string exe = (Downloads() / "locked.exe").string(), zip = (Downloads() / "locked.zip").string();
  EXPECT_EQ(errors_[0], "Error while processing " + exe + ": open " + exe + ": Permission denied");
  // The archive error gives the reason opening it failed, then the reason it could not be read as
  // a file of its own.
  EXPECT_TRUE(errors_[1].starts_with("Error while processing " + zip + ": zip " + zip + ": ")) << errors_[1];
  EXPECT_NE(errors_[1].find("; the archive itself cannot be read: [open " + zip + ": Permission denied]"),
            std::string::npos)
      << errors_[1];
}

TEST_F(RecentDownloadsTest, MissingScanDirectoryIsLoggedAndTheNextFollows) {
  WriteFile(Downloads() / "a.exe", "MZ a");
  // "Missing" comes first, so the test shows that its lstat failure is logged and the walk goes on
  // to Downloads.
  auto scanner = MakeScanner({"Missing", "Downloads"});
  scanner->startScan();
  EXPECT_EQ(FoundPaths(), std::vector<std::string>{"Downloads/a.exe:a.exe"});
  EXPECT_NE(Logs().find("Error while visiting dirs: lstat " + (home_ / "Missing").string()), std::string::npos)
      << Logs();
}

TEST_F(RecentDownloadsTest, UnreadableSubdirectoryEndsTheWalkOfItsScanDirectory) {
  WriteFile(Downloads() / "a" / "1.exe", "MZ 1");
  WriteFile(Downloads() / "b_locked" / "x.exe", "MZ x");
  WriteFile(Downloads() / "c" / "2.exe", "MZ 2");
  WriteFile(Downloads() / "z.exe", "MZ z");
  WriteFile(home_ / "Other" / "3.exe", "MZ 3");
  // As nobody, b_locked cannot be opened; the walk of Downloads ends there, so c/2.exe and z.exe
  // are not found, while Other is still walked.
  fs::permissions(Downloads() / "b_locked", fs::perms::none);
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  auto scanner = MakeScanner({"Downloads", "Other"});
  {
    AsNobody nobody;
    if (!nobody.ok()) GTEST_SKIP() << "cannot leave root to make a directory unreadable";
    scanner->startScan();
  }
  // Owner access is given back once root is restored, before the results are checked.
  fs::permissions(Downloads() / "b_locked", fs::perms::owner_all);
  EXPECT_EQ(FoundPaths(), std::vector<std::string>({"Downloads/a/1.exe:1.exe", "Other/3.exe:3.exe"}));
  EXPECT_NE(Logs().find("Error while visiting dirs: open " + (Downloads() / "b_locked").string()), std::string::npos)
      << Logs();
}

TEST_F(RecentDownloadsTest, NameThatIsNotUTF8IsReportedAndSkippedAndTheWalkGoesOn) {
  WriteFile(Downloads() / "a.exe", "MZ a");
  WriteFile(Downloads() / "bad\xff\xfe.exe", "MZ bad");
  WriteFile(Downloads() / "sub" / "in\xc3.exe", "MZ in");
  WriteFile(Downloads() / "z.exe", "MZ z");
  auto scanner = MakeScanner();
  scanner->startScan();
  EXPECT_EQ(FoundPaths(), std::vector<std::string>({"Downloads/a.exe:a.exe", "Downloads/z.exe:z.exe"}));
  std::vector<std::string> errors;
  // Name errors are read from the global report channel rather than errors_; the loop stops after
  // 50 ms with no report and skips reports of other types.
  for (;;) {
    api::ScannerReport report;
    if (api::ReportChan().RecvFor(report, std::chrono::milliseconds(50)) != utils::RecvStatus::kValue) break;
    if (report.ReportType != api::SCANNER_ERROR) continue;
    errors.push_back(nlohmann::json::parse(utils::ToJSON(report.ReportData).value_or("{}")).value("Error", ""));
  }
  // Shown with U+FFFD for each byte that is not UTF-8.
  const std::vector<std::string> want = {
      "The name of [" + (Downloads() / "bad\uFFFD\uFFFD.exe").string() + "] cannot be read: the entry is skipped",
      "The name of [" + (Downloads() / "sub" / "in\uFFFD.exe").string() + "] cannot be read: the entry is skipped",
  };
  ASSERT_EQ(errors.size(), want.size()) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors, want);
}

TEST_F(RecentDownloadsTest, VisitWithAWalkErrorReturnsIt) {
  auto scanner = MakeScanner();
  base::Status walkError = base::Fail("open /x: Permission denied");
  // processAndReport is given a walk error together with the entry and must return that same error
  // without handing anything over.
  auto st = scanner->processAndReport("/x", platform::FileInfo{"x"}, walkError);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open /x: Permission denied");
  EXPECT_TRUE(found_.empty());
}

// The whole road against the development backend: each result is posted as "SCANNER_DATA";
// "CLEAN" stores it as infected, "FETCH" uploads the member's copy, "NONE" drops it.
TEST_F(RecentDownloadsTest, ResultsAreClassifiedByTheBackend) {
  const std::string setup = "MZ infected setup", one = "MZ fetch me", two = "MZ harmless";
  WriteFile(Downloads() / "SETUP.EXE", setup);
  WriteFile(Downloads() / "bundle.zip", BuildZip({{.name = "one.exe", .data = one}, {.name = "two.exe", .data = two}}));
  const std::string setupMD5 = utils::GetFileHashesFromContent(setup).MD5;
  const std::string oneMD5 = utils::GetFileHashesFromContent(one).MD5;

  devbackend_test::DevBackend backend;
  // Rules by MD5: the setup gets CLEAN with qzid 42, one.exe gets FETCH with qzid 7, and two.exe
  // matches no rule.
  ASSERT_TRUE(backend.start(devbackend_test::DevBackendSetup().withVerdicts(
      {{"rules",
        {{{"md5", setupMD5}, {"action", "CLEAN"}, {"qzid", 42}}, {{"md5", oneMD5}, {"action", "FETCH"}, {"qzid", 7}}}}})));
  run::SettingsAtStart().BackendHost = "localhost:" + std::to_string(backend.port());
  run::SettingsAtStart().TempWorkingDir = run_.path().string();

  // The real scanner, not CapturingScanner, so results go to the backend; MaxFileSize is 1 MiB.
  auto scanner = std::make_unique<RecentDownloadScanner>(
      config::ScannerConfigBase{{"Downloads"}, {"*.exe", "*.zip"}, 1 << 20, ""});
  scanner->setTempDirectory(run_.path().string());
  ASSERT_TRUE(scanner->init());
  scanner->startScan();
  // waitForScanComplete comes before the reports are read, so the backend's verdicts have been
  // applied.
  scanner->waitForScanComplete();

  auto reports = scanner->getDOMReports();
  // Only the CLEAN verdict makes a DOM report: SETUP.EXE as INFECTED with the rule's qzid.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Name, "SETUP.EXE");
  EXPECT_EQ(reports[0].Type, "RECENT_DOWNLOADS");
  EXPECT_EQ(reports[0].FilePath, (Downloads() / "SETUP.EXE").string());
  EXPECT_EQ(reports[0].InfectionStatus, "INFECTED");
  EXPECT_EQ(reports[0].QZID.Value(), 42);

  nlohmann::json dump = backend.dumpJSON();
  std::vector<std::string> classified;
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] != "SCANNER_DATA") continue;
    EXPECT_EQ(r["data"]["EventType"], "DISCOVERED");
    EXPECT_EQ(r["data"]["ResultType"], "RECENT_DOWNLOADS");
    EXPECT_EQ(r["data"]["Info"], "PE header info here");
    classified.push_back(r["data"]["FileName"]);
  }
  // Reports may arrive in any order, so the file names are sorted before comparison.
  std::sort(classified.begin(), classified.end());
  EXPECT_EQ(classified, std::vector<std::string>({"SETUP.EXE", "one.exe", "two.exe"}));
  ASSERT_EQ(dump["samples"].size(), 1u);
  // The one sample uploaded is one.exe's copy, named after its qzid with the .exe extension.
  EXPECT_EQ(dump["samples"][0]["file_name"], "7.exe");
  EXPECT_EQ(dump["samples"][0]["content_md5"], oneMD5);
  EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
}  // namespace qz_scanner
