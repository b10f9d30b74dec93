// The one directory walk: its order, links as entries of their own, errors per entry.
#include "qz_scanner/utils/dir_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// One visit as "<relative path> <kind>", and the walk's error for it after " !".
std::string Shown(const utils::WalkEntry& entry, const base::Status& walkError) {
  // Indexed by the integer value of entry.Info.Kind, so this order has to follow that
  // enumeration's order; each walk kind prints as file, dir, link or other.
  static const char* kKinds[] = {"file", "dir", "link", "other"};
  // The root itself is visited with an empty relative path and shows as ".", which is why every
  // expected list starts with ". dir" or ". other".
  std::string shown = (entry.RelativePath.empty() ? "." : entry.RelativePath) + " " +
                      kKinds[static_cast<int>(entry.Info.Kind)];
  // A Status tests true when it holds no error, so only a failed entry gets the suffix, as in ".
  // other !lstat <path>: No such file or directory".
  if (!walkError) shown += " !" + walkError.error().message();
  return shown;
}

// Names sort by bytes, so "B.txt" (0x42) comes before "a.txt" (0x61). A directory's contents
// follow it at once, so "b/z.txt" sits between "b" and "b.txt". The three links are reported as
// links and their targets are not entered.
TEST(WalkTree, DirectoryFirstNamesInByteOrderLinksNotFollowed) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  WriteFile(root / "b" / "z.txt", "z");
  WriteFile(root / "a.txt", "a");
  WriteFile(root / "B.txt", "B");
  WriteFile(root / "b.txt", "b");
  fs::create_directory_symlink(root / "b", root / "c_link");
  fs::create_symlink(dir / "nowhere", root / "d_dangling");
  // This link points at the scratch directory that holds root, so a walk that followed links would
  // come back to root and never end.
  fs::create_directory_symlink(dir.path(), root / "e_up");

  std::vector<std::string> seen;
  std::vector<std::string> paths;
  // An empty Status from the visit lets the walk go on to the next entry.
  auto walked = utils::WalkTree(root.string(), [&](const utils::WalkEntry& entry, const base::Status& walkError) {
    seen.push_back(Shown(entry, walkError));
    paths.push_back(entry.Path);
    return base::Status{};
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{". dir", "B.txt file", "a.txt file", "b dir", "b/z.txt file", "b.txt file",
                                            "c_link link", "d_dangling link", "e_up link"}));
  // Path is the full path: for the root, the string passed in; for "b/z.txt" (index 4 in the order
  // above), root joined with the relative path.
  EXPECT_EQ(paths[0], root.string());
  EXPECT_EQ(paths[4], (root / "b" / "z.txt").string());
}

// A root that cannot be lstat'ed is still visited once, as kind other, with the error and with
// Name set to its last component; the visit then chooses whether the walk fails.
TEST(WalkTree, ErrorsArePerEntryAndTheVisitDecides) {
  ScratchDir dir;
  const fs::path missing = dir / "missing";
  std::vector<std::string> seen;
  auto record = [&](const utils::WalkEntry& entry, const base::Status& walkError) {
    seen.push_back(Shown(entry, walkError) + " name=" + entry.Info.Name);
    // Handing the walk's error back makes it the result of WalkTree.
    return walkError;
  };
  auto walked = utils::WalkTree(missing.string(), record);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "lstat " + missing.string() + ": No such file or directory");
  EXPECT_EQ(seen, (std::vector<std::string>{". other !lstat " + missing.string() +
                                            ": No such file or directory name=missing"}));

  // The first error a visit returns ends the walk.
  WriteFile(dir / "tree" / "a.txt", "a");
  WriteFile(dir / "tree" / "b.txt", "b");
  WriteFile(dir / "tree" / "c.txt", "c");
  seen.clear();
  walked = utils::WalkTree((dir / "tree").string(), [&](const utils::WalkEntry& entry, const base::Status& walkError) {
    seen.push_back(Shown(entry, walkError));
    // Failing at b.txt means c.txt is never visited, and this failure, not a walk error, becomes
    // the result.
    if (entry.RelativePath == "b.txt") return base::Status(base::Fail("stop at b.txt"));
    return base::Status{};
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "stop at b.txt");
  EXPECT_EQ(seen, (std::vector<std::string>{". dir", "a.txt file", "b.txt file"}));
}

// ListDirNames gives the names of one directory sorted by bytes, or an error whose message is
// "open", the path and the system's reason.
TEST(ListDirNames, SortedBytewiseOrAnError) {
  ScratchDir dir;
  // Byte order puts "Z" (0x5A) before "_" (0x5F) before "a" (0x61), and puts the name whose first
  // byte is 0xC3 after all of them.
  for (const char* name : {"\xc3\xa9.txt", "Z", "a", "_"}) WriteFile(dir / name, "");
  auto names = utils::ListDirNames(dir.path().string());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Z", "_", "a", "\xc3\xa9.txt"}));

  auto missing = utils::ListDirNames((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing").string() + ": No such file or directory");
}

// Names that are not valid UTF-8 are neither visited nor listed. The third argument to WalkTree is
// called once for each such name with the message below, while the walk itself succeeds. A bad
// name inside "sub" is skipped without hiding "sub" or "sub/ok.txt".
TEST(WalkTree, NameThatCannotBeConvertedIsSkippedAndToldOnce) {
  ScratchDir dir;
  for (const char* name : {"a.txt", "bad\xff.txt", "sub/in\xed\xa0\x80.txt", "sub/ok.txt", "z.txt"})
    WriteFile(dir / name, "x");
  std::vector<std::string> seen;
  std::vector<std::string> skipped;
  auto walked = utils::WalkTree(
      dir.path().string(),
      [&](const utils::WalkEntry& entry, const base::Status& walkError) {
        // A skipped name never reaches the visit as an error.
        EXPECT_TRUE(walkError) << walkError.error().message();
        seen.push_back(entry.RelativePath);
        return base::Status{};
      },
      [&](const base::Error& unreadable) { skipped.push_back(unreadable.message()); });
  ASSERT_TRUE(walked);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a.txt", "sub", "sub/ok.txt", "z.txt"}));
  // A lone surrogate's UTF-8 form (ED A0 80) is three invalid bytes, each shown as U+FFFD.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "The name of [" + (dir / "bad\uFFFD.txt").string() + "] cannot be read: the entry is skipped",
                         "The name of [" + (dir / "sub/in\uFFFD\uFFFD\uFFFD.txt").string() +
                             "] cannot be read: the entry is skipped"}));
  auto names = utils::ListDirNames(dir.path().string());
  ASSERT_TRUE(names);
  // ListDirNames drops the same unreadable name, so both functions agree on what the directory
  // holds.
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "sub", "z.txt"}));
}

}  // namespace
