// Whether a path can be examined, and the removal of a whole tree.
#include "qz_scanner/utils/safe_removal.h"

#include <gtest/gtest.h>
#include <unistd.h>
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
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link_to_file");
  // A dangling link is expected to be invalid, so the check follows links rather than looking at
  // the link entry itself.
  fs::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    fs::path path;
    bool valid;
  } cases[] = {
      {dir / "file", true},      {dir / "sub", true},      {dir / "link_to_file", true},
      {dir / "missing", false},  {dir / "dangling", false}, {dir / "file" / "below_a_file", false},
      {fs::path(), false},
  };
  // The empty path is refused too. The path is streamed into the failure message so the failing
  // case is named.
  for (const auto& c : cases) EXPECT_EQ(utils::IsValidFilePath(c.path.string()), c.valid) << c.path;
}

// ---------------------------------------------------------------------------------------
// DeleteDirectory

TEST(DeleteDirectory, RemovesTreeButNeverFollowsLinksOutOfIt) {
  // A file and a directory lie outside the tree, and the tree holds links to each. If removal
  // followed either link, the contents checked at the end would be gone.
  ScratchDir dir;
  WriteFile(dir / "outside/keep.txt", "precious");
  WriteFile(dir / "outside_file.txt", "also precious");
  WriteFile(dir / "tree/a.txt", "a");
  WriteFile(dir / "tree/sub/deeper/b.txt", "b");
  fs::create_directory(dir / "tree/empty");
  // Links at two depths, one to a directory and one to a file, point outside the tree. A dangling
  // link sits beside them.
  fs::create_directory_symlink(dir / "outside", dir / "tree/sub/link_to_outside_dir");
  fs::create_symlink(dir / "outside_file.txt", dir / "tree/link_to_outside_file");
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  // The dangling link inside must not make removal fail. The result carries an error on failure,
  // so success is asserted through has_value().
  ASSERT_TRUE(utils::DeleteDirectory((dir / "tree").string()).has_value());
  // symlink_status is used because exists on a plain path follows links. It would call a leftover
  // dangling link absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "precious");
  EXPECT_EQ(ReadFile(dir / "outside_file.txt"), "also precious");
}

TEST(DeleteDirectory, PathThatIsALinkRemovesOnlyTheLink) {
  ScratchDir dir;
  WriteFile(dir / "target/keep.txt", "precious");
  fs::create_directory_symlink(dir / "target", dir / "link");
  // The argument itself is a link to a directory. Only the link goes; the directory it names and
  // its file stay.
  ASSERT_TRUE(utils::DeleteDirectory((dir / "link").string()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(ReadFile(dir / "target/keep.txt"), "precious");
}

TEST(DeleteDirectory, MissingPathIsSuccess) {
  ScratchDir dir;
  EXPECT_TRUE(utils::DeleteDirectory((dir / "missing").string()).has_value());
  // A path below a missing directory also counts as already removed rather than as an error.
  EXPECT_TRUE(utils::DeleteDirectory((dir / "missing/below").string()).has_value());
}

TEST(DeleteDirectory, RemovesASingleFile) {
  ScratchDir dir;
  WriteFile(dir / "f.bin", "x");
  // A regular file named directly is removed as well, despite the function's name.
  EXPECT_TRUE(utils::DeleteDirectory((dir / "f.bin").string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "f.bin"));
}

TEST(DeleteDirectory, DirectoryItCannotEnterStillRemovesTheRestAndFails) {
  ScratchDir dir;
  WriteFile(dir / "tree/a.txt", "a");
  WriteFile(dir / "tree/locked/b.txt", "b");
  // With no permission bits the directory cannot be listed, so its contents cannot be removed.
  fs::permissions(dir / "tree/locked", fs::perms::none);
  // A process that can still read it, such as one running as root, would remove everything. In
  // that case the test restores the bits and skips instead.
  if (::access((dir / "tree/locked").c_str(), R_OK) == 0) {
    fs::permissions(dir / "tree/locked", fs::perms::owner_all);
    GTEST_SKIP() << "running with the right to read any directory";
  }
  auto removed = utils::DeleteDirectory((dir / "tree").string());
  // The bits are restored before any assertion. A failing ASSERT returns at once, and ScratchDir's
  // cleanup could not empty a locked directory.
  fs::permissions(dir / "tree/locked", fs::perms::owner_all);
  ASSERT_FALSE(removed);
  // The error must name the directory that stopped removal.
  EXPECT_NE(removed.error().message().find("locked"), std::string::npos) << removed.error().message();
  // Removal does not stop at the first failure: the sibling file outside the locked directory is
  // still gone.
  EXPECT_FALSE(fs::exists(dir / "tree/a.txt"));
}

// ---------------------------------------------------------------------------------------
// ConfinedPath

TEST(ConfinedPath, RefusesElementsWindowsWouldRewrite) {
  ScratchDir scratch;
  // The scratch path is resolved first. That way no link sits ahead of the root in the paths built
  // from it, and only the elements under test decide the outcome.
  const fs::path root = fs::canonical(scratch.path()) / "Extensions";
  fs::create_directories(root / "id" / "1.0_0");
  // Accepted are . and .. in the middle, missing elements, and names that only start like a device
  // name (consonant, com10). Refused are: elements ending in a dot or a space; any colon; CON,
  // PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 in any letter case and with any extension; and a
  // final . or .. element.
  const struct Case {
    std::string below;  // the path under the root
    bool allowed;
  } cases[] = {
      {"id/1.0_0", true},
      {"id/./1.0_0/", true},
      {"id/1.0_0/../1.0_0", true},
      {"id/missing/deeper", true},
      {"id/v1.x", true},
      {"id/consonant", true},
      {"id/com10", true},
      {"...", false},
      {"id/...", false},
      {"id.", false},
      {"id/1.0_0.", false},
      {"id ", false},
      {"id/1.0_0 ", false},
      {"id/1.0_0:stream", false},
      {"id:$DATA", false},
      {"CON", false},
      {"id/nul", false},
      {"id/Nul.txt", false},
      {"id/prn.tar.gz", false},
      {"id/aux", false},
      {"id/COM1", false},
      {"id/com9.log", false},
      {"id/lpt1", false},
      {"id/LPT9.x", false},
      {"id/CON .txt", false},
      {"id/..", false},
      {"id/.", false},
      {".", false},
  };
  for (const Case& c : cases) {
    // Each candidate is joined under the root and checked against a list holding that one root.
    // The message shows either the accepted path or the reason for refusal.
    auto confined = utils::ConfinedPath((root / c.below).string(), {root.string()});
    EXPECT_EQ(confined.has_value(), c.allowed) << c.below << ": "
                                               << (confined ? *confined : confined.error().message());
  }
}

TEST(ConfinedPath, ResolvesTheParentsThroughTheFileSystem) {
  ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  fs::create_directories(base / "profile/Extensions/id");
  fs::create_directories(base / "outside/deep");
  WriteFile(base / "outside/deep/keep.txt", "precious");
  // hop lies inside the root but points outside it, to outside/deep, which holds the file that
  // must survive.
  fs::create_directory_symlink(base / "outside/deep", base / "profile/Extensions/id/hop");
  const std::string root = (base / "profile/Extensions").string();

  // A link before ".." is followed first, as the system does: id/hop/.. is outside/.
  auto climbed = utils::ConfinedPath((base / "profile/Extensions/id/hop/../deep").string(), {root});
  ASSERT_FALSE(climbed);
  // The refusal names where the path really leads: the resolved outside/deep.
  EXPECT_NE(climbed.error().message().find((base / "outside/deep").string()), std::string::npos)
      << climbed.error().message();
  // Through the link into its target: refused.
  EXPECT_FALSE(utils::ConfinedPath((base / "profile/Extensions/id/hop/keep.txt").string(), {root}));
  // The link itself is the entry: it lies inside and is returned as it is.
  auto link = utils::ConfinedPath((base / "profile/Extensions/id/hop").string(), {root});
  ASSERT_TRUE(link) << link.error().message();
  // The accepted result is the path as given, not the link's target, so a later removal acts on
  // the link.
  EXPECT_EQ(*link, (base / "profile/Extensions/id/hop").string());
  // A root named through a link is resolved the same way.
  fs::create_directory_symlink(base / "profile", base / "linked");
  auto viaRoot = utils::ConfinedPath((base / "profile/Extensions/id").string(), {(base / "linked/Extensions").string()});
  ASSERT_TRUE(viaRoot) << viaRoot.error().message();
  // The result keeps the caller's spelling of the path, even though the root was given through
  // linked.
  EXPECT_EQ(*viaRoot, (base / "profile/Extensions/id").string());
}

TEST(DeleteDirectory, LinksInsideAnExtensionLeaveTheSentinelWhole) {
  ScratchDir scratch;
  const fs::path base = fs::canonical(scratch.path());
  const std::vector<std::string> sentinelFiles = {"a.txt", "sub/b.txt", "sub/deeper/c.txt"};
  for (const auto& f : sentinelFiles) WriteFile(base / "sentinel" / f, "precious " + f);
  const fs::path ext = base / "profile/Extensions/id/1.0_0";
  WriteFile(ext / "manifest.json", "{}");
  // Links to the sentinel directory, to one of its sub-directories and to one of its files sit at
  // different depths of the extension. The sentinel lies outside the root that ConfinedPath
  // checks.
  fs::create_directory_symlink(base / "sentinel", ext / "dir_link");
  fs::create_directories(ext / "nested");
  fs::create_directory_symlink(base / "sentinel/sub", ext / "nested/sub_link");
  fs::create_symlink(base / "sentinel/a.txt", ext / "file_link");

  auto target = utils::ConfinedPath(ext.string(), {(base / "profile/Extensions").string()});
  ASSERT_TRUE(target) << target.error().message();
  // The confined path is what gets removed, the way a caller would chain the two calls.
  ASSERT_TRUE(utils::DeleteDirectory(*target));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ext)));
  // Each sentinel file must keep its exact contents, which a removal that followed any of the
  // links would have destroyed.
  for (const auto& f : sentinelFiles) EXPECT_EQ(ReadFile(base / "sentinel" / f), "precious " + f) << f;
}

}  // namespace
