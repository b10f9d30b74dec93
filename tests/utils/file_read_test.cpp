// The capped read of a whole file: its cap, taken before and during the read, and why it
// gives up.
#include "qz_scanner/utils/file_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

TEST(ReadFileCapped, WholeFileWithinTheCapElseWhy) {
  ScratchDir dir;
  const std::string large = utils_test::MixedContent(200000, 7);
  WriteFile(dir / "empty", "");
  WriteFile(dir / "small", "four");
  WriteFile(dir / "large", large);
  fs::create_directory(dir / "folder");
  using Kind = utils::FileReadError::Kind;
  // One read: the file name, the cap, and either the expected content or, when content is nullopt,
  // the expected error kind, reason and size. The error fields are ignored for reads that succeed.
  struct Case {
    const char* name;
    uint64_t cap;
    std::optional<std::string> content;  // nullopt: the read fails as below
    Kind kind;
    std::string reason;
    uint64_t size;
  };
  // The cap is inclusive: "small" has 4 bytes, so it reads whole with cap 4 and fails as kTooLarge
  // with size 4 under cap 3. Open failures carry the system's reason and size 0.
  const Case cases[] = {
      {"empty", 0, "", Kind::kOpen, "", 0},
      {"small", 4, "four", Kind::kOpen, "", 0},
      {"small", 3, std::nullopt, Kind::kTooLarge, "", 4},
      {"large", 200000, large, Kind::kOpen, "", 0},
      {"large", 199999, std::nullopt, Kind::kTooLarge, "", 200000},
      {"missing", 100, std::nullopt, Kind::kOpen, "No such file or directory", 0},
      {"folder", 100, std::nullopt, Kind::kOpen, "Is a directory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    auto got = utils::ReadFileCapped((dir / c.name).string(), c.cap);
    if (c.content) {
      ASSERT_TRUE(got) << got.error().reason;
      EXPECT_EQ(*got, *c.content);
      continue;
    }
    // The streamed message is built only when the assertion fails, which is when got holds
    // content, so got->size() is valid then.
    ASSERT_FALSE(got) << got->size() << " bytes read";
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().reason, c.reason);
    EXPECT_EQ(got.error().size, c.size);
  }
}

}  // namespace
