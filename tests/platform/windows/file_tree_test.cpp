// The tree removal, the confinement check and the name conversion against the real
// system, under Wine: links made on the Unix side (Wine 8 creates none itself:
// CreateSymbolicLinkW answers TRUE and makes nothing, FSCTL_SET_REPARSE_POINT and
// "mklink /J" fail with ERROR_NOT_SUPPORTED), which Wine shows as a reparse-point directory
// or as a plain file whose handle names the target.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qz_scanner/platform/file_tree.h"
#include "qz_scanner/platform/utf16.h"
#include "qz_scanner/platform/windows/win_text.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/path_utils.h"

namespace fs = std::filesystem;

namespace {

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A fresh folder of the Unix /tmp (drive Z: of the prefix), so that the Unix side can make
// links in it; removed at the end.
class UnixScratch {
 public:
  UnixScratch() {
    unix_ = "/tmp/qz_file_tree_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
    EXPECT_TRUE(CreateDirectoryW(platform::win::Wide(windows("")).c_str(), nullptr));
  }
  // The links the removal leaves go by the Unix rm.
  ~UnixScratch() {
    if (!underWine() || !unixRun("Z:\\bin\\rm -rf " + unix_)) (void)platform::RemoveTree(windows(""));
  }

  // The Windows path of `rel` ("a/b") below the folder.
  std::string windows(const std::string& rel) const {
    std::string p = "Z:" + unix_ + (rel.empty() ? "" : "/" + rel);
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  std::string unix(const std::string& rel) const { return unix_ + "/" + rel; }

  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(utils::ToFsPath(windows(rel)).parent_path());
    std::ofstream(utils::ToFsPath(windows(rel)), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(utils::ToFsPath(windows(rel)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    return GetFileAttributesW(platform::win::Wide(windows(rel)).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // A Unix symbolic link at `rel` to `targetRel`, made by the Unix ln (Wine starts Unix
  // programs too).
  bool unixLink(const std::string& targetRel, const std::string& rel) const {
    if (!unixRun("Z:\\bin\\ln -s " + unix(targetRel) + " " + unix(rel))) return false;
    // Wine neither waits for a Unix program nor hands over its exit status: the link is
    // looked for instead, for up to ten seconds.
    for (int i = 0; i < 200 && !exists(rel); ++i) Sleep(50);
    return exists(rel);
  }

 private:
  static bool unixRun(const std::string& command) {
    std::wstring cmd = platform::win::Wide(command);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }

  std::string unix_;
};

TEST(WindowsFileTree, LinksInsideAnExtensionLeaveTheSentinelWhole) {
  if (!underWine()) GTEST_SKIP() << "the links are made on Wine's Unix side";
  UnixScratch scratch;
  const std::vector<std::string> sentinel = {"sentinel/a.txt", "sentinel/sub/b.txt", "sentinel/sub/deeper/c.txt"};
  for (const auto& f : sentinel) scratch.write(f, "precious " + f);
  const std::string ext = "profile/Extensions/id/1.0_0";
  scratch.write(ext + "/manifest.json", "{}");
  scratch.write(ext + "/nested/code.js", "x");
  ASSERT_TRUE(scratch.unixLink("sentinel", ext + "/dir_link"));
  ASSERT_TRUE(scratch.unixLink("sentinel/sub", ext + "/nested/sub_link"));
  ASSERT_TRUE(scratch.unixLink("sentinel/a.txt", ext + "/file_link"));
  // What Wine shows of them: the directory link as a reparse point, the file link as a file.
  EXPECT_NE(GetFileAttributesW(platform::win::Wide(scratch.windows(ext + "/dir_link")).c_str()) &
                FILE_ATTRIBUTE_REPARSE_POINT,
            0u);

  auto target = utils::ConfinedPath(scratch.windows(ext), {scratch.windows("profile/Extensions")});
  ASSERT_TRUE(target) << target.error().message();
  auto removed = utils::DeleteDirectory(*target);
  for (const auto& f : sentinel) EXPECT_EQ(scratch.read(f), "precious " + f) << f;
  EXPECT_FALSE(scratch.exists(ext + "/manifest.json"));
  EXPECT_FALSE(scratch.exists(ext + "/nested/code.js"));
  // Wine gives no way to remove such a link as itself: it stays, and the removal says so.
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message().find("a link left in place"), std::string::npos) << removed.error().message();
}

TEST(WindowsFileTree, RemovesAPlainTreeWithReadOnlyFiles) {
  UnixScratch scratch;
  scratch.write("tree/a.txt", "a");
  scratch.write("tree/sub/deeper/b.txt", "b");
  ASSERT_TRUE(SetFileAttributesW(platform::win::Wide(scratch.windows("tree/a.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(platform::RemoveTree(scratch.windows("tree")));
  EXPECT_FALSE(scratch.exists("tree"));
  EXPECT_TRUE(platform::RemoveTree(scratch.windows("tree")));
  EXPECT_TRUE(platform::RemoveTree(scratch.windows("missing/below")));
}

TEST(WindowsFileTree, ConfinementComparesNamesAsTheSystemDoesAndRefusesRewrittenElements) {
  UnixScratch scratch;
  scratch.write("Profile/Extensions/id/1.0_0/manifest.json", "{}");
  const std::string root = scratch.windows("Profile/Extensions");
  const struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {scratch.windows("Profile/Extensions/id/1.0_0"), true},
      {scratch.windows("PROFILE/extensions/ID/1.0_0"), true},
      {scratch.windows("Profile/Extensions/id/./1.0_0\\"), true},
      {scratch.windows("Profile/Extensions/id/1.0_0/../1.0_0"), true},
      {scratch.windows("Profile/Extensions/..."), false},
      {scratch.windows("Profile/Extensions/id/..."), false},
      {scratch.windows("Profile/Extensions/id."), false},
      {scratch.windows("Profile/Extensions/id/1.0_0."), false},
      {scratch.windows("Profile/Extensions/id "), false},
      {scratch.windows("Profile/Extensions/id/1.0_0 "), false},
      {scratch.windows("Profile/Extensions/id/1.0_0:stream"), false},
      {scratch.windows("Profile/Extensions/id::$DATA"), false},
      {scratch.windows("Profile/Extensions/CON"), false},
      {scratch.windows("Profile/Extensions/id/nul.txt"), false},
      {scratch.windows("Profile/Extensions/id/Com1"), false},
      {scratch.windows("Profile/Extensions/id/LPT9.log"), false},
      {scratch.windows("Profile/Extensions/id/aux"), false},
      {scratch.windows("Profile/Extensions/id/.."), false},
      {scratch.windows("Profile/Extensions"), false},
      {scratch.windows("Profile/ExtensionsX/id"), false},
  };
  for (const Case& c : cases) {
    auto confined = utils::ConfinedPath(c.path, {root});
    EXPECT_EQ(confined.has_value(), c.allowed) << c.path << ": " << (confined ? *confined : confined.error().message());
  }
  // The path removed is the one the system names, in its own letter case.
  auto upper = utils::ConfinedPath(scratch.windows("PROFILE/EXTENSIONS/ID/1.0_0"), {root});
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(*upper, scratch.windows("Profile/Extensions/id/1.0_0"));
}

TEST(WindowsFileTree, NameWithAnUnpairedSurrogateIsShownReplacedAndKnownInexact) {
  // The Unix side cannot make such a name, so the conversion is held to it directly.
  const std::wstring name = L"bad\xD800name.exe";
  const std::u16string units(name.begin(), name.end());
  EXPECT_FALSE(platform::IsValidUTF16(units));
  EXPECT_TRUE(platform::IsValidUTF16(u"plain\xD83D\xDE00.exe"));
  EXPECT_EQ(platform::UTF16ToUTF8(units), "bad\xEF\xBF\xBDname.exe");
  EXPECT_EQ(platform::win::Narrow(name), "bad\xEF\xBF\xBDname.exe");
  // The library's conversion throws here; the program's own gives the display name.
  const fs::path p(L"C:\\Downloads\\" + name);
  EXPECT_EQ(utils::FsPathText(p), "C:\\Downloads\\bad\xEF\xBF\xBDname.exe");
  // The display name converted back is another name: it would not open the entry.
  EXPECT_NE(platform::UTF8ToUTF16(platform::UTF16ToUTF8(units)), units);
  EXPECT_EQ(utils::ToFsPath("C:\\a\xFF.exe").native(), std::wstring(L"C:\\a\xFFFD.exe"));
}

}  // namespace
