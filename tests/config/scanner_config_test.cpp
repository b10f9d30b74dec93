/*
 * Table-driven tests for the scanner configuration. They cover the shell-style name matcher, and
 * the file filter that combines patterns, extensions and a size limit. They also cover how scan
 * directories are joined below home and cleaned, and the path helpers that cleaning relies on.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "qz_scanner/config/config.h"
#include "qz_scanner/config/scanner_config.h"
#include "qz_scanner/utils/path_utils.h"

namespace {

// The cases fix the matcher's rules. It is case-sensitive, and '*' and '?' never cross a
// backslash. There is no escape character. One malformed bracket set anywhere makes the whole
// pattern match nothing, and '?' takes a whole character, not a byte.
TEST(MatchFilePattern, ShellStyleTable) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  } cases[] = {
      {"*.exe", "setup.exe", true},
      {"*.exe", "SETUP.EXE", false},  // case-sensitive
      {"setup?.exe", "setup1.exe", true},
      {"setup?.exe", "setup.exe", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"*", "dir\\file", false},  // the backslash is the separator
      {"a?b", "a\\b", false},
      {"a\\b", "a\\b", true},  // and no escape character
      {"*\\*.exe", "dir\\x.exe", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[abc", "a", false},  // malformed: unterminated set
      {"[]a]", "]", false},  // malformed: empty set
      {"[-a]", "a", false},  // malformed: range without a start
      {"[a-]", "a", false},
      {"x.exe[", "x.exe", false},  // malformed anywhere matches nothing
      {"*.zip", "a.zip.exe", false},
      {"*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
      {"??", "é!", true},  // one character, not one byte
      {"*.tar.gz", "x.tar.gz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::MatchFilePattern(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

// A name passes when it matches a pattern as written, or when its lower-cased extension equals
// that of a "*"+extension pattern, also lower-cased. Its size must also be at most MaxFileSize.
// "setup?.msi" is not of that form, so "SETUP1.MSI" fails.
TEST(ShouldScanFile, PatternsExtensionsAndSize) {
  config::ScannerConfigBase cfg;
  cfg.ScanFileTypes = {"*.EXE", "setup?.msi", "*.zip"};
  cfg.MaxFileSize = 100;
  struct Case {
    const char* name;
    int64_t size;
    bool want;
  } cases[] = {
      {"setup.exe", 10, true},     // *.EXE by extension, lower-cased
      {"SETUP.EXE", 10, true},     // by the pattern itself
      {"setup1.msi", 10, true},
      {"SETUP1.MSI", 10, false},   // the extension rule only knows "*" + extension
      {"archive.ZIP", 100, true},  // exactly the limit
      {"archive.zip", 101, false},
      {"readme.txt", 1, false},
      {"noext", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg.ShouldScanFile(c.name, c.size), c.want) << c.name;

  // With no patterns at all, nothing is scanned.
  config::ScannerConfigBase none;
  EXPECT_FALSE(none.ShouldScanFile("a.exe", 1));
  config::ScannerConfigBase star;
  star.ScanFileTypes = {"*"};
  EXPECT_TRUE(star.ShouldScanFile("noext", 1 << 30));  // MaxFileSize 0: no limit
  EXPECT_TRUE(star.ShouldScanFile("a.b.c", 0));
}

// `path` with the platform's separator: the program cleans paths the platform's way.
std::string Native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

// Worked: "../Shared" from /home/a becomes /home/Shared. "/etc" is joined below home as
// /home/a/etc. "../../../.." stops at "/", and an empty entry gives home itself.
TEST(GetScanDirectories, JoinsBelowHomeAndCleans) {
  config::ScannerConfigBase cfg;
  cfg.ScanDirs = {"Downloads", "", "../Shared", "/etc", "x//./y/", "../../../.."};
  std::vector<std::string> want;
  for (const char* p : {"/home/a/Downloads", "/home/a", "/home/Shared", "/home/a/etc", "/home/a/x/y", "/"}) {
    want.push_back(Native(p));
  }
  EXPECT_EQ(cfg.GetScanDirectories("/home/a"), want);
  // Without ScanDirs the list is empty; home is not added.
  EXPECT_TRUE(config::ScannerConfigBase{}.GetScanDirectories("/home/a").empty());
}

// Cleaning an empty path gives "." and keeps leading ".." on a relative path, but drops it above
// the root. Extension keeps its case and finds none when the last dot sits in a directory name,
// with either separator.
TEST(PathUtils, CleanBaseAndExtension) {
  EXPECT_EQ(utils::CleanPath(""), ".");
  EXPECT_EQ(utils::CleanPath("a/../.."), "..");
  EXPECT_EQ(utils::CleanPath("/../a/./b//"), Native("/a/b"));
  EXPECT_EQ(utils::BaseName("/x/y.zip"), "y.zip");
  EXPECT_EQ(utils::Extension("a.tar.GZ"), ".GZ");
  EXPECT_EQ(utils::Extension("dir.d/file"), "");
  EXPECT_EQ(utils::Extension("dir.d\\file"), "");
  EXPECT_EQ(utils::Extension("noext"), "");
}

}  // namespace
