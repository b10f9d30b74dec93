// The system information read from the real registry: keys and values made with the
// registry tool (reg.exe), the product name and the browsers restored afterwards.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/process.h"
#include "qz_scanner/platform/registry.h"
#include "qz_scanner/platform/windows/win_text.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_windows.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ProductName is changed in this key directly; the test saves only that value and puts it back.
constexpr const char* kVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kBrowsersKey = "HKLM\\SOFTWARE\\Clients\\StartMenuInternet";
constexpr const char* kUserBrowsersKey = "HKCU\\SOFTWARE\\Clients\\StartMenuInternet";

// GetSystemDirectoryW returns the number of characters copied without the terminator, so the
// string ends at the folder; reg.exe is run by its full path from there.
std::string regTool() {
  wchar_t dir[MAX_PATH];
  UINT len = GetSystemDirectoryW(dir, MAX_PATH);
  return platform::win::Narrow(std::wstring(dir, len)) + "\\reg.exe";
}

// Any nonzero exit status of reg.exe comes back as an error.
base::Status reg(const std::vector<std::string>& args) { return platform::RunProcess(regTool(), args, 60s); }

// A failed ASSERT here returns only from this helper; the calling test goes on.
void mustReg(const std::vector<std::string>& args) {
  auto st = reg(args);
  ASSERT_TRUE(st.has_value()) << args[0] << " " << args[1] << ": " << st.error().message();
}

fs::path scratch(const std::string& name) {
  return utils::ToFsPath(platform::ProgramPath(nullptr)).parent_path() / name;
}

// Saves a key to a file and brings it back when the test ends (or removes it when it did
// not exist).
class KeyRestorer {
 public:
  // A stale file is removed first, so existed_ reflects this export alone; reg export fails when
  // the key is absent, leaving existed_ false.
  explicit KeyRestorer(std::string key, std::string file) : key_(std::move(key)), file_(scratch(file)) {
    std::error_code ec;
    fs::remove(file_, ec);
    existed_ = reg({"export", key_, utils::FsPathText(file_), "/y"}).has_value();
  }
  // The key is deleted whatever the test left in it, then the saved copy is imported only if the
  // key existed before; errors are ignored.
  ~KeyRestorer() {
    (void)reg({"delete", key_, "/f"});
    if (existed_) (void)reg({"import", utils::FsPathText(file_)});
    std::error_code ec;
    fs::remove(file_, ec);
  }

 private:
  std::string key_;
  fs::path file_;
  bool existed_ = false;
};

}  // namespace

class WindowsRegistryTest : public ::testing::Test {
 protected:
  // The one system registry object, shared by every test of this fixture.
  platform::Registry& registry = platform::SystemRegistry();
};

TEST_F(WindowsRegistryTest, ProductNameIsReadAsStoredAndOnlyWhenItIsText) {
  // Only the one value is changed; the whole key is too large to save and restore.
  std::string original = utils::GetOSName(registry);
  struct Case {
    std::string type, data, expected;
  } cases[] = {
      {"REG_SZ", "QZ Test Windows 11 Pro", "QZ Test Windows 11 Pro"},
      {"REG_SZ", "Windows caf\xC3\xA9 \xE2\x82\xAC", "Windows caf\xC3\xA9 \xE2\x82\xAC"},
      {"REG_SZ", std::string(127, 'n'), std::string(127, 'n')},  // 127 units and the zero: 256 bytes
      {"REG_SZ", std::string(128, 'n'), ""},                      // does not fit the value buffer
      {"REG_EXPAND_SZ", "QZ Test Windows", ""},                   // not REG_SZ
      {"REG_DWORD", "7", ""},
  };
  for (const auto& c : cases) {
    // /f overwrites without asking; each case also changes the value's type.
    mustReg({"add", kVersionKey, "/v", "ProductName", "/t", c.type, "/d", c.data, "/f"});
    EXPECT_EQ(utils::GetOSName(registry), c.expected) << c.type << " " << c.data;
  }
  // A value of another type reads as an empty version, while a missing value below is an error.
  auto wrongType = utils::windowsGetVersion(registry);
  ASSERT_TRUE(wrongType.has_value()) << "a value of another type is no error";
  EXPECT_EQ(*wrongType, "");

  mustReg({"delete", kVersionKey, "/v", "ProductName", "/f"});
  EXPECT_EQ(utils::GetOSName(registry), "");
  EXPECT_FALSE(utils::windowsGetVersion(registry).has_value()) << "a missing value is an error";

  // An empty original means the value was missing or unreadable; it is then left deleted.
  if (!original.empty()) mustReg({"add", kVersionKey, "/v", "ProductName", "/t", "REG_SZ", "/d", original, "/f"});
  EXPECT_EQ(utils::GetOSName(registry), original);
}

TEST_F(WindowsRegistryTest, BrowsersAreTheMachineKeysInEnumerationOrder) {
  // Both keys are saved; the restorers run in reverse order at the end of the test.
  KeyRestorer machine(kBrowsersKey, "qz_browsers.reg");
  KeyRestorer user(kUserBrowsersKey, "qz_user_browsers.reg");

  (void)reg({"delete", kBrowsersKey, "/f"});
  EXPECT_TRUE(utils::GetInstalledBrowsers(registry).empty()) << "a missing key gives no list";
  EXPECT_FALSE(utils::windowsGetInstalledBrowsers(registry).has_value());

  // Added out of order; the expected list is alphabetical, the order in which the registry
  // enumerates subkeys, not the order of insertion.
  for (const char* name : {"Microsoft Edge", "Firefox-308046B0AF4A39CB", "Google Chrome"})
    mustReg({"add", std::string(kBrowsersKey) + "\\" + name + "\\shell\\open\\command", "/ve", "/d", "x.exe", "/f"});
  // Registered for the user only: not listed.
  mustReg({"add", std::string(kUserBrowsersKey) + "\\Opera", "/f"});

  EXPECT_EQ(utils::GetInstalledBrowsers(registry),
            (std::vector<std::string>{"Firefox-308046B0AF4A39CB", "Google Chrome", "Microsoft Edge"}));
}

TEST_F(WindowsRegistryTest, MissingKeyIsNotFound) {
  // The path lies under a test key that is never created.
  platform::RegKeyHandle key = 0;
  EXPECT_EQ(registry.OpenKey(platform::RegRoot::kLocalMachine, u"SOFTWARE\\QZ Scanner Test\\No Such Key", &key),
            platform::RegStatus::kFileNotFound);
}
