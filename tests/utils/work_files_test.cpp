// The run's temporary directories and files: their names and places, owner-only whatever
// the file-creation mask, and created under their final names without replacing anything
// already there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qz_scanner/platform/paths.h"
#include "qz_scanner/utils/work_files.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// Sets the process's umask for one test and puts the old one back.
class UmaskGuard {
 public:
  // umask returns the previous mask, which the destructor puts back so later tests see the process
  // mask unchanged.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits as another local user would meet them.
mode_t modeBits(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits. lstat reports the entry itself, not a link target.
  return st.st_mode & 07777;
}

// Temporary names drawn from a fixed list, for the length of one test.
class FixedNames {
 public:
  explicit FixedNames(std::vector<std::string> names) {
    // The listed names are handed out in order, then 999999999 on every later call. The counter
    // lives inside the mutable lambda, and the destructor's nullptr ends the override with the
    // test.
    utils::SetTempNameSourceForTesting([names = std::move(names), next = size_t{0}]() mutable {
      return next < names.size() ? names[next++] : std::string("999999999");
    });
  }
  ~FixedNames() { utils::SetTempNameSourceForTesting(nullptr); }
};

// The masks range from none to one that removes every bit; the modes 0700 and 0600 must come out
// under each of them.
constexpr mode_t kMasks[] = {0, 002, 022, 077, 0277, 0777};

}  // namespace

// The gate of tests that do not stop file work.
utils::FileWorkGate& Gate() {
  // A function-local static: one gate shared by every test here, built on first use and never
  // stopped.
  static utils::FileWorkGate gate;
  return gate;
}

TEST(TempWorkingDirPermissions, OwnerOnlyWhateverTheUmask) {
  ScratchDir dir;
  for (mode_t mask : kMasks) {
    UmaskGuard guard(mask);
    auto run = utils::CreateTempWorkingDir(dir.path().string(), "QZScanner_");
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(modeBits(*run), mode_t{0700}) << "umask " << std::oct << mask;
    // A scanner's directory inside the run's directory.
    auto scanner = utils::CreateTempWorkingDir(*run, "CHROME_EXT");
    ASSERT_TRUE(scanner.has_value()) << scanner.error().message();
    EXPECT_EQ(modeBits(*scanner), mode_t{0700}) << "umask " << std::oct << mask;
  }
}

TEST(TempFilePermissions, OwnerOnlyWhateverTheUmask) {
  ScratchDir dir;
  for (mode_t mask : kMasks) {
    UmaskGuard guard(mask);
    auto file = utils::CreateTempFileWithExt(Gate(), dir.path().string(), ".zip");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(modeBits(file->path()), mode_t{0600}) << "umask " << std::oct << mask;
  }
}

TEST(TempFileCreation, ExistingFinalNameIsNeverReplaced) {
  ScratchDir dir;
  // The first name is taken by a regular file and the second by a link to a missing target. The
  // creator must skip both and settle on the third drawn name.
  WriteFile(dir / "000000001.zip", "another task's archive");
  // A link under the second name must not be followed into creating its target.
  fs::create_symlink(dir / "target", dir / "000000002.zip");
  FixedNames names({"000000001", "000000002", "000000003"});

  auto file = utils::CreateTempFileWithExt(Gate(), dir.path().string(), ".zip");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(fs::path(file->path()), dir / "000000003.zip");
  // The new file is empty, and the other task's archive keeps its bytes.
  EXPECT_EQ(fs::file_size(file->path()), 0u);
  EXPECT_EQ(ReadFile(dir / "000000001.zip"), "another task's archive");
  EXPECT_TRUE(fs::is_symlink(dir / "000000002.zip"));
  // The target still does not exist, which shows the second name was not opened through the link.
  EXPECT_FALSE(fs::exists(dir / "target"));
  // No file under the digits alone is made on the way.
  EXPECT_FALSE(fs::exists(dir / "000000003"));
}

TEST(TempWorkingDirCreation, ExistingNameIsDrawnAgain) {
  ScratchDir dir;
  // A directory and a plain file hold the first two names; either kind counts as taken.
  fs::create_directory(dir / "QZScanner_000000001");
  WriteFile(dir / "QZScanner_000000002", "a file");
  FixedNames names({"000000001", "000000002", "000000003"});

  auto made = utils::CreateTempWorkingDir(dir.path().string(), "QZScanner_");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(fs::path(*made), dir / "QZScanner_000000003");
  EXPECT_EQ(ReadFile(dir / "QZScanner_000000002"), "a file");
}

namespace {

bool IsNineDigits(std::string_view s) {
  // True only for exactly nine ASCII digits.
  return s.size() == 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------------------------------
// Temporary directories and files

TEST(CreateTempWorkingDir, NamesPrefixAndNineDigitsInsideParent) {
  ScratchDir dir;
  auto made = utils::CreateTempWorkingDir(dir.path().string(), "CHROME_EXT");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  fs::path p(*made);
  EXPECT_EQ(p.parent_path(), dir.path());
  std::string name = p.filename().string();
  ASSERT_TRUE(name.starts_with("CHROME_EXT")) << name;
  // substr(10) skips the ten characters of CHROME_EXT, leaving the drawn part.
  EXPECT_TRUE(IsNineDigits(name.substr(10))) << name;
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(fs::is_empty(p));
}

TEST(CreateTempWorkingDir, EmptyParentMeansSystemTempDir) {
  auto made = utils::CreateTempWorkingDir("", "QZUtilsTest_");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  fs::path p(*made);
  // An empty parent resolves to platform::SystemTempDir(). The directory is removed afterwards
  // because it lies outside any ScratchDir.
  EXPECT_EQ(p.parent_path(), fs::path(platform::SystemTempDir()));
  EXPECT_TRUE(fs::is_directory(p));
  fs::remove(p);
}

TEST(CreateTempWorkingDir, MissingParentIsAnError) {
  ScratchDir dir;
  auto made = utils::CreateTempWorkingDir((dir / "missing").string(), "X");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message().starts_with("Error while creating temp dir: ")) << made.error().message();
  // The failing call must not create the missing parent on the way.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The three scanners create their directories and files at the same time: every call
// must get its own name.
TEST(CreateTempWorkingDir, ConcurrentCallersGetDistinctNames) {
  ScratchDir dir;
  // Six threads each make 40 items, alternating directories and files with a per-thread extension,
  // so 240 distinct names are expected.
  constexpr int kThreads = 6, kEach = 40;
  std::mutex mu;
  std::set<std::string> names;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Both branches yield a Result<std::string>, so directory and file paths land in one set.
        base::Result<std::string> made;
        if (i % 2 == 0) {
          made = utils::CreateTempWorkingDir(dir.path().string(), "P");
        } else if (auto file = utils::CreateTempFileWithExt(Gate(), dir.path().string(), ".t" + std::to_string(t))) {
          made = file->path();
        } else {
          made = std::unexpected(file.error());
        }
        // The set and the failure counter are shared by all threads and guarded by mu.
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
  EXPECT_EQ(names.size(), size_t{kThreads * kEach});
  // Counting entries on disk confirms that each returned path is a separate entry, not only a
  // distinct string.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
            size_t{kThreads * kEach});
}

TEST(CreateTempFileWithExt, CreatesEmptyFileWithExtension) {
  ScratchDir dir;
  for (std::string ext : {".zip", ".xpi", ".exe", ""}) {
    auto made = utils::CreateTempFileWithExt(Gate(), dir.path().string(), ext);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    fs::path p(made->path());
    EXPECT_EQ(p.parent_path(), dir.path());
    std::string name = p.filename().string();
    ASSERT_TRUE(name.ends_with(ext)) << name;
    // For example, 123456789.zip minus its four extension characters leaves 123456789. With an
    // empty extension, the whole name must be the nine digits.
    EXPECT_TRUE(IsNineDigits(name.substr(0, name.size() - ext.size()))) << name;
    EXPECT_TRUE(fs::is_regular_file(p)) << name;
    EXPECT_EQ(fs::file_size(p), 0u) << name;
    // No file without the extension is left behind.
    if (!ext.empty()) {
      // name.substr(0, 9) is the digits alone.
      EXPECT_FALSE(fs::exists(dir / name.substr(0, 9))) << name;
    }
  }
}

TEST(CreateTempFileWithExt, EmptyDirMeansSystemTempDir) {
  auto made = utils::CreateTempFileWithExt(Gate(), "", ".zip");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(fs::path(made->path()).parent_path(), fs::path(platform::SystemTempDir()));
  // remove returning true shows the file existed, and it leaves nothing behind in the system temp
  // directory.
  EXPECT_TRUE(fs::remove(made->path()));
}

TEST(CreateTempFileWithExt, MissingDirIsAnError) {
  ScratchDir dir;
  auto made = utils::CreateTempFileWithExt(Gate(), (dir / "missing").string(), ".zip");
  ASSERT_FALSE(made.has_value());
  // Only a non-empty message is required here, not specific wording.
  EXPECT_FALSE(made.error().message().empty());
}

}  // namespace

// A temporary file holds the gate while its handle lives: shutdown's wait sees it, and once
// the gate is stopped no new file is made.
TEST(CreateTempFileWithExt, TheHandleHoldsTheFileWorkGate) {
  ScratchDir dir;
  utils::FileWorkGate gate;
  auto made = utils::CreateTempFileWithExt(gate, dir.path().string(), ".zip");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Stop is called while the returned handle is still alive.
  gate.Stop();
  // The live handle still holds the gate, so waiting 20 ms for idle gives false.
  EXPECT_FALSE(gate.WaitIdle(std::chrono::milliseconds(20))) << "a file being written was not waited for";
  auto refused = utils::CreateTempFileWithExt(gate, dir.path().string(), ".zip");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "File work refused: the scan has stopped");
  // Moving the handle into an optional and overwriting the source Result passes the hold along,
  // and the gate must stay busy until the new owner dies.
  std::optional<utils::WorkFile> held(std::move(*made));
  made = std::unexpected(base::Error("moved"));
  EXPECT_FALSE(gate.WaitIdle(std::chrono::milliseconds(0))) << "moving the handle ended its work";
  const fs::path written = held->path();
  // Destroying the last handle releases the gate, so a zero wait then succeeds, while the file
  // itself stays on disk.
  held.reset();
  EXPECT_TRUE(gate.WaitIdle(std::chrono::milliseconds(0)));
  EXPECT_TRUE(fs::exists(written)) << "the file went with its handle";
}
