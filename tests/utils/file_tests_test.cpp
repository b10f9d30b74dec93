// Whether a path can be examined, and the removal of a whole tree.
#include "qz_scanner/utils/file_tests.h"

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
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// ---------------------------------------------------------------------------------------
// IsValidFilePath

TEST(IsValidFilePath, TrueForWhatCanBeStatted) {
  // IsValidFilePath is true for any path that stat resolves, following links. A link to a file
  // counts; a dangling link does not, and neither does a path below a regular file or the empty
  // path.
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
// DeleteDirectory

TEST(DeleteDirectory, RemovesTreeButNeverFollowsLinksOutOfIt) {
  // The tree holds links to a directory outside it, to a file outside it and to nothing. They are
  // removed as links, so the targets outside keep their content.
  ScratchDir dir;
  WriteFile(dir / "outside/keep.txt", "precious");
  WriteFile(dir / "outside_file.txt", "also precious");
  WriteFile(dir / "tree/a.txt", "a");
  WriteFile(dir / "tree/sub/deeper/b.txt", "b");
  fs::create_directory(dir / "tree/empty");
  fs::create_directory_symlink(dir / "outside", dir / "tree/sub/link_to_outside_dir");
  fs::create_symlink(dir / "outside_file.txt", dir / "tree/link_to_outside_file");
  // A dangling link must be removable even though its target does not exist.
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  ASSERT_TRUE(utils::DeleteDirectory((dir / "tree").string()).has_value());
  // symlink_status does not follow links, so even a leftover link named tree would count as
  // existing here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "precious");
  EXPECT_EQ(ReadFile(dir / "outside_file.txt"), "also precious");
}

// When the path given is itself a link to a directory, only the link goes; the directory it points
// to stays, with its file.
TEST(DeleteDirectory, PathThatIsALinkRemovesOnlyTheLink) {
  ScratchDir dir;
  WriteFile(dir / "target/keep.txt", "precious");
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(utils::DeleteDirectory((dir / "link").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(ReadFile(dir / "target/keep.txt"), "precious");
}

// A missing path is success, also when its parent is missing.
TEST(DeleteDirectory, MissingPathIsSuccess) {
  ScratchDir dir;
  EXPECT_TRUE(utils::DeleteDirectory((dir / "missing").string()).has_value());
  EXPECT_TRUE(utils::DeleteDirectory((dir / "missing/below").string()).has_value());
}

// The path need not be a directory: a regular file is removed as well.
TEST(DeleteDirectory, RemovesASingleFile) {
  ScratchDir dir;
  WriteFile(dir / "f.bin", "x");
  EXPECT_TRUE(utils::DeleteDirectory((dir / "f.bin").string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "f.bin"));
}

}  // namespace
