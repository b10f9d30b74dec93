// The run's temporary directories and files: owner-only whatever the file-creation mask,
// and created under their final names without replacing anything already there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qz_scanner/utils/files_utils.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// Sets the process's umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The permission bits as another local user would meet them.
mode_t modeBits(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Temporary names drawn from a fixed list, for the length of one test.
class FixedNames {
 public:
  explicit FixedNames(std::vector<std::string> names) {
    utils::SetTempNameSourceForTesting([names = std::move(names), next = size_t{0}]() mutable {
      return next < names.size() ? names[next++] : std::string("999999999");
    });
  }
  ~FixedNames() { utils::SetTempNameSourceForTesting(nullptr); }
};

constexpr mode_t kMasks[] = {0, 002, 022, 077, 0277, 0777};

}  // namespace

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
    auto file = utils::CreateTempFileWithExt(dir.path().string(), ".zip");
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(modeBits(*file), mode_t{0600}) << "umask " << std::oct << mask;
  }
}

TEST(TempFileCreation, ExistingFinalNameIsNeverReplaced) {
  ScratchDir dir;
  WriteFile(dir / "000000001.zip", "another task's archive");
  // A link under the second name must not be followed into creating its target.
  fs::create_symlink(dir / "target", dir / "000000002.zip");
  FixedNames names({"000000001", "000000002", "000000003"});

  auto file = utils::CreateTempFileWithExt(dir.path().string(), ".zip");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(fs::path(*file), dir / "000000003.zip");
  EXPECT_EQ(fs::file_size(*file), 0u);
  EXPECT_EQ(ReadFile(dir / "000000001.zip"), "another task's archive");
  EXPECT_TRUE(fs::is_symlink(dir / "000000002.zip"));
  EXPECT_FALSE(fs::exists(dir / "target"));
  // No file under the digits alone is made on the way.
  EXPECT_FALSE(fs::exists(dir / "000000003"));
}

TEST(TempWorkingDirCreation, ExistingNameIsDrawnAgain) {
  ScratchDir dir;
  fs::create_directory(dir / "QZScanner_000000001");
  WriteFile(dir / "QZScanner_000000002", "a file");
  FixedNames names({"000000001", "000000002", "000000003"});

  auto made = utils::CreateTempWorkingDir(dir.path().string(), "QZScanner_");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(fs::path(*made), dir / "QZScanner_000000003");
  EXPECT_EQ(ReadFile(dir / "QZScanner_000000002"), "a file");
}
