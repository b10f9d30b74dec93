// The Linux registry layer against a fake os-release and fake XDG data directories built
// in a scratch directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "qz_scanner/platform/linux/linux_registry.h"
#include "qz_scanner/utils/utils_windows.h"
#include "qz_scanner/utils/windows.h"
#include "tests/utils/test_dir.h"

using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  // Copies any earlier value into old_ before changing the variable, because the pointer getenv
  // returns need not stay valid after setenv. The third setenv argument, 1, makes it overwrite an
  // existing value.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the value seen at construction, or unsets the variable if it had none, so a test
  // leaves the environment as it found it. Several ScopedEnv objects in one scope undo in reverse
  // order of construction.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Copying is removed because each copy would restore the variable again in its own destructor.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the object; every use here
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Builds the smallest desktop entry the parser counts as a browser, with `extra` appended as more
// keys of the same group; browserEntry("Brave") gives "[Desktop
// Entry]\nType=Application\nName=Brave\nCategories=Network;WebBrowser;\n".
std::string browserEntry(std::string_view name, std::string_view extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
         "\nCategories=Network;WebBrowser;\n" + std::string(extra);
}

TEST(LinuxRegistryParse, OSReleasePrettyName) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The cases cover double and single quotes (double quotes inside single quotes stay as they are)
  // and a bare value. Backslashes before ", \, $ and ` are removed, while "\n" stays a backslash
  // and an n. Leading blanks and a trailing carriage return are dropped, and of two assignments
  // the last wins. An empty quoted value gives "" rather than nullopt, and commented or prefixed
  // keys give nullopt.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nID=debian\n",
       "Debian GNU/Linux 13 (trixie)"},
      {"PRETTY_NAME='Fedora Linux 41 (Workstation \"Edition\")'\n", "Fedora Linux 41 (Workstation \"Edition\")"},
      {"PRETTY_NAME=Arch\n", "Arch"},
      {"PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$HOME \\`x\\` \\n\"\n", "say \"hi\" \\ $HOME `x` \\n"},
      {"  PRETTY_NAME=\"Indented\"\r\n", "Indented"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"# PRETTY_NAME=\"commented\"\nNAME=Alpine\nXPRETTY_NAME=\"no\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParseOSReleasePrettyName(c.text), c.want) << c.text;
  }
}

TEST(LinuxRegistryParse, DesktopEntryFacts) {
  struct Case {
    const char* text;
    bool webBrowser;
    bool hidden;
  };
  // Only whole items of the Categories list match, so WebBrowserExtras does not, and blanks around
  // '=' are allowed. A localized key such as Categories[de] is ignored. Keys count only inside the
  // [Desktop Entry] group, not before any group or in an action or other group. A second
  // Categories replaces the first, and only Hidden=true sets hidden.
  const Case cases[] = {
      {"[Desktop Entry]\nName=Firefox\nCategories=GNOME;GTK;Network;WebBrowser;\n", true, false},
      {"[Desktop Entry]\nCategories = WebBrowser\n", true, false},
      {"# comment\n\n[Desktop Entry]\r\nCategories=WebBrowser;\r\nHidden=true\r\n", true, true},
      {"[Desktop Entry]\nCategories=Network;WebBrowserExtras;\n", false, false},
      {"[Desktop Entry]\nCategories[de]=WebBrowser;\nHidden=false\n", false, false},
      {"[Desktop Entry]\nName=Editor\n[Desktop Action new]\nCategories=WebBrowser;\n", false, false},
      {"Categories=WebBrowser;\n[Other Group]\nCategories=WebBrowser;\n", false, false},
      {"[Desktop Entry]\nCategories=WebBrowser;\nCategories=Graphics;\n", false, false},
  };
  for (const auto& c : cases) {
    auto facts = platform::ParseDesktopEntry(c.text);
    EXPECT_EQ(facts.webBrowser, c.webBrowser) << c.text;
    EXPECT_EQ(facts.hidden, c.hidden) << c.text;
  }
}

TEST(LinuxRegistrySources, FollowTheXDGVariables) {
  ScratchDir dir;
  std::string root = dir.path().string();
  {
    // XDG_DATA_HOME comes first.
    ScopedEnv dataHome("XDG_DATA_HOME", root + "/home-share");
    // From XDG_DATA_DIRS the relative entry and the empty one between the two colons are dropped,
    // and the second root/a is dropped as a repeat, keeping each directory at its first position.
    ScopedEnv dataDirs("XDG_DATA_DIRS", root + "/a:relative/dir::" + root + "/b:" + root + "/a");
    auto sources = platform::LinuxRegistrySourcesFromEnvironment();
    EXPECT_EQ(sources.dataDirs, (std::vector<std::string>{root + "/home-share", root + "/a", root + "/b"}));
    // The os-release list does not come from the environment: both paths, in this order.
    EXPECT_EQ(sources.osReleaseFiles, (std::vector<std::string>{"/etc/os-release", "/usr/lib/os-release"}));
  }
  {
    // HOME is set because a relative XDG_DATA_HOME is ignored and HOME's .local/share is used
    // instead; with XDG_DATA_DIRS unset, the two system directories follow.
    ScopedEnv home("HOME", root + "/user");
    ScopedEnv dataHome("XDG_DATA_HOME", "not/absolute");
    ScopedEnv dataDirs("XDG_DATA_DIRS", std::nullopt);
    auto sources = platform::LinuxRegistrySourcesFromEnvironment();
    EXPECT_EQ(sources.dataDirs,
              (std::vector<std::string>{root + "/user/.local/share", "/usr/local/share", "/usr/share"}));
  }
}

// With the data directories read in the order home-share, a, b, the files below give the browsers
// brave-browser, chromium and epiphany, sorted and named by file name without ".desktop".
class LinuxRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n");
    // The user's copy hides the system's Firefox.
    WriteFile(dir_ / "home-share/applications/firefox-esr.desktop", browserEntry("Firefox", "Hidden=true\n"));
    // This chromium comes before b's file of the same name, so chromium is listed once.
    WriteFile(dir_ / "a/applications/chromium.desktop", browserEntry("Chromium"));
    // Graphics only, so not a browser.
    WriteFile(dir_ / "a/applications/gimp.desktop", "[Desktop Entry]\nName=GIMP\nCategories=Graphics;\n");
    // Not listed because of its extension, though its text is a browser entry.
    WriteFile(dir_ / "a/applications/browser.txt", browserEntry("Not a desktop entry"));
    // A file named just ".desktop" has no name before the extension and is not listed.
    WriteFile(dir_ / "a/applications/.desktop", browserEntry("No name"));
    // A file in a sub-folder of applications is not in the expected list.
    WriteFile(dir_ / "a/applications/kde/konqueror.desktop", browserEntry("In a sub-folder"));
    // Masked by the hidden copy in home-share, which is read earlier, so Firefox is not listed.
    WriteFile(dir_ / "b/applications/firefox-esr.desktop", browserEntry("Firefox"));
    WriteFile(dir_ / "b/applications/chromium.desktop", browserEntry("Chromium, again"));
    WriteFile(dir_ / "b/applications/brave-browser.desktop", browserEntry("Brave"));
    WriteFile(dir_ / "b/applications/epiphany.desktop", browserEntry("Web"));
  }

  // Data directories come in the order home-share, a, b and one that does not exist, which the
  // scan passes over without error; the os-release paths come from the caller.
  platform::LinuxRegistrySources sources(std::vector<std::string> osRelease) const {
    platform::LinuxRegistrySources s;
    s.osReleaseFiles = std::move(osRelease);
    for (const char* d : {"home-share", "a", "b", "missing"}) s.dataDirs.push_back((dir_ / d).string());
    return s;
  }

  ScratchDir dir_;
};

TEST_F(LinuxRegistryTest, AnswersProductNameAndBrowsers) {
  // The first os-release path does not exist, so the second is read.
  platform::LinuxRegistry registry(sources({(dir_ / "missing-os-release").string(), (dir_ / "etc/os-release").string()}));
  EXPECT_EQ(utils::GetOSName(registry), "Debian GNU/Linux 13 (trixie)");
  EXPECT_EQ(utils::GetInstalledBrowsers(registry),
            (std::vector<std::string>{"brave-browser", "chromium", "epiphany"}));
}

// Uses the real environment rather than built sources. With only b in XDG_DATA_DIRS, chromium
// comes from b and the hidden entry in home-share still removes Firefox, so the list is unchanged.
TEST_F(LinuxRegistryTest, SystemLayerReadsTheEnvironment) {
  ScopedEnv dataHome("XDG_DATA_HOME", (dir_ / "home-share").string());
  ScopedEnv dataDirs("XDG_DATA_DIRS", (dir_ / "b").string());
  EXPECT_EQ(utils::GetInstalledBrowsers(platform::SystemRegistry()),
            (std::vector<std::string>{"brave-browser", "chromium", "epiphany"}));
}

TEST_F(LinuxRegistryTest, ProductNameFollowsTheBufferRules) {
  struct Case {
    std::string osRelease;
    std::string want;
  };
  // GetOSName answers "" unless the name and its terminating zero fit in 128 UTF-16 units: 127 x's
  // plus the zero is 128 and fits, and 128 plus the zero is 129 and does not.
  const Case cases[] = {
      {"PRETTY_NAME=\"" + std::string(127, 'x') + "\"\n", std::string(127, 'x')},
      {"PRETTY_NAME=\"" + std::string(128, 'x') + "\"\n", ""},
      // 126 UTF-16 units: two of them one supplementary character.
      {"PRETTY_NAME=\"" + std::string(124, 'x') + "\xf0\x9f\xa6\x8a\"\n", std::string(124, 'x') + "\xf0\x9f\xa6\x8a"},
      {"NAME=NoPretty\n", ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file and builds a new registry, so nothing carries from one
    // case to the next.
    WriteFile(dir_ / "case/os-release", c.osRelease);
    platform::LinuxRegistry registry(sources({(dir_ / "case/os-release").string()}));
    EXPECT_EQ(utils::GetOSName(registry), c.want) << c.osRelease;
  }
  // No readable os-release file also gives "".
  platform::LinuxRegistry none(sources({(dir_ / "nothing-here").string()}));
  EXPECT_EQ(utils::GetOSName(none), "");
}

TEST_F(LinuxRegistryTest, NoBrowsersGivesNoList) {
  platform::LinuxRegistrySources empty;
  // With only a missing data directory, the scan finds nothing and the list is empty rather than
  // an error.
  empty.dataDirs = {(dir_ / "missing").string()};
  platform::LinuxRegistry registry(empty);
  EXPECT_TRUE(utils::GetInstalledBrowsers(registry).empty());
}

TEST_F(LinuxRegistryTest, OtherKeysAndRootsAreNotFound) {
  platform::LinuxRegistry registry(sources({(dir_ / "etc/os-release").string()}));
  struct Case {
    platform::RegRoot root;
    std::u16string key;
    platform::RegStatus want;
  };
  // Path matching ignores case, so the lower-case path opens. Its parent, its chromium child, the
  // same path under the current-user root and the version key under that root are all not found.
  const Case cases[] = {
      {platform::RegRoot::kLocalMachine, u"software\\clients\\startmenuinternet", platform::RegStatus::kSuccess},
      {platform::RegRoot::kLocalMachine, u"SOFTWARE\\Clients", platform::RegStatus::kFileNotFound},
      {platform::RegRoot::kLocalMachine, u"SOFTWARE\\Clients\\StartMenuInternet\\chromium",
       platform::RegStatus::kFileNotFound},
      {platform::RegRoot::kCurrentUser, u"SOFTWARE\\Clients\\StartMenuInternet", platform::RegStatus::kFileNotFound},
      {platform::RegRoot::kCurrentUser, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
       platform::RegStatus::kFileNotFound},
  };
  for (const auto& c : cases) {
    // Starting from 0 lets the check below tell that OpenKey wrote a handle.
    platform::RegKeyHandle key = 0;
    EXPECT_EQ(registry.OpenKey(c.root, c.key, &key), c.want) << utils::UTF16ToString(c.key);
    if (c.want == platform::RegStatus::kSuccess) {
      EXPECT_NE(key, 0u);
      EXPECT_EQ(registry.CloseKey(key), platform::RegStatus::kSuccess);
      // A handle is gone after its first close, so closing it again gives kInvalidHandle.
      EXPECT_EQ(registry.CloseKey(key), platform::RegStatus::kInvalidHandle);
    }
  }
}

TEST_F(LinuxRegistryTest, EnumerationAndValueQueriesFollowTheBufferRules) {
  platform::LinuxRegistry registry(sources({(dir_ / "etc/os-release").string()}));
  platform::RegKeyHandle key = 0;
  ASSERT_EQ(registry.OpenKey(platform::RegRoot::kLocalMachine, u"SOFTWARE\\Clients\\StartMenuInternet", &key),
            platform::RegStatus::kSuccess);
  uint32_t count = 0;
  ASSERT_EQ(registry.QuerySubKeyCount(key, &count), platform::RegStatus::kSuccess);
  // The fixture's three browsers: brave-browser, chromium and epiphany.
  EXPECT_EQ(count, 3u);
  char16_t name[9] = {};
  uint32_t nameUnits = 8;  // "chromium" needs 9 with its zero
  // Index 1 is chromium, so sub-keys come in sorted order.
  EXPECT_EQ(registry.EnumSubKey(key, 1, name, &nameUnits), platform::RegStatus::kMoreData);
  nameUnits = 9;
  EXPECT_EQ(registry.EnumSubKey(key, 1, name, &nameUnits), platform::RegStatus::kSuccess);
  // On success nameUnits becomes the length without the zero.
  EXPECT_EQ(nameUnits, 8u);
  EXPECT_EQ(std::u16string(name), u"chromium");
  nameUnits = 9;
  // Index 3 equals the count, one past the last sub-key.
  EXPECT_EQ(registry.EnumSubKey(key, 3, name, &nameUnits), platform::RegStatus::kNoMoreItems);
  EXPECT_EQ(registry.CloseKey(key), platform::RegStatus::kSuccess);

  ASSERT_EQ(registry.OpenKey(platform::RegRoot::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &key),
            platform::RegStatus::kSuccess);
  uint32_t type = 0;
  uint32_t bytes = 4;
  uint8_t small[4] = {};
  // A 4-byte buffer is too small; the call still sets `type` and writes the needed size into
  // `bytes`.
  EXPECT_EQ(registry.QueryValue(key, u"ProductName", &type, small, &bytes), platform::RegStatus::kMoreData);
  EXPECT_EQ(type, platform::kRegSZ);
  EXPECT_EQ(bytes, (28u + 1u) * 2u);  // "Debian GNU/Linux 13 (trixie)" and its zero
  // Only ProductName is answered under this key, so other value names are not found.
  EXPECT_EQ(registry.QueryValue(key, u"CurrentBuild", &type, small, &bytes), platform::RegStatus::kFileNotFound);
  EXPECT_EQ(registry.CloseKey(key), platform::RegStatus::kSuccess);
}

}  // namespace
