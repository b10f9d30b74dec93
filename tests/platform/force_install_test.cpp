// The reading of the force-install lists, from policy folders made here and from an
// in-memory registry laid out as the browsers' policies are.
#include "qz_scanner/platform/force_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "qz_scanner/platform/utf16.h"
#include "tests/utils/memory_registry.h"
#include "tests/utils/test_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::RegRoot;

// Files are taken in name order, so a.json comes first though b.json was written first; the text
// file and the directory named dir.json are passed over without an error, and an absent folder
// adds nothing.
TEST(ForceInstallLists, ReadsThePolicyFilesInNameOrderAndSkipsMissingFolders) {
  utils_test::ScratchDir scratch;
  const fs::path managed = scratch / "managed";
  utils_test::WriteFile(managed / "b.json", R"({"ExtensionInstallForcelist": ["bbbb"]})");
  utils_test::WriteFile(managed / "a.json", R"({"ExtensionInstallForcelist": ["aaaa;https://u.test/"]})");
  utils_test::WriteFile(managed / "notes.txt", "not a policy");
  fs::create_directories(managed / "dir.json");
  // One byte over kMaxPolicyFileSize, which the error text below shows as 1048576; it is the only
  // entry in errors.
  utils_test::WriteFile(managed / "huge.json", std::string(platform::kMaxPolicyFileSize + 1, ' '));

  platform::ForceInstallPlaces places;
  places.policyDirs = {(scratch / "absent").string(), managed.string()};
  const auto read = platform::ReadForceInstallLists(places);
  ASSERT_EQ(read.lists.size(), 2u);
  EXPECT_EQ(read.lists[0].policy, (managed / "a.json").string());
  EXPECT_EQ(read.lists[0].document, R"({"ExtensionInstallForcelist": ["aaaa;https://u.test/"]})");
  // For a policy file the test expects the raw text in document and no entries.
  EXPECT_TRUE(read.lists[0].entries.empty());
  EXPECT_EQ(read.lists[1].policy, (managed / "b.json").string());
  ASSERT_EQ(read.errors.size(), 1u);
  EXPECT_EQ(read.errors[0].message(), "The policy file [" + (managed / "huge.json").string() +
                                          "] is too large: 1048577 bytes, the limit is 1048576");
}

TEST(ForceInstallLists, ReadsTheNumberedTextValuesOfEveryKeyBelowBothRoots) {
  sysinfo_test::MemoryRegistry registry;
  const std::u16string chrome = u"SOFTWARE\\Policies\\Google\\Chrome", edge = u"SOFTWARE\\Policies\\Microsoft\\Edge",
                       brave = u"SOFTWARE\\Policies\\BraveSoftware\\Brave";
  const std::u16string list = u"\\ExtensionInstallForcelist";
  registry.SetText(RegRoot::kLocalMachine, chrome + list, u"1", u"aaaa;https://clients2.google.com/service/update2/crx");
  registry.SetText(RegRoot::kLocalMachine, chrome + list, u"2", u"bbbb", platform::kRegSZ, false);
  // A gap (entry 3 removed) does not hide the entries after it; other kinds are skipped.
  registry.SetText(RegRoot::kLocalMachine, chrome + list, u"4", u"cccc", platform::kRegExpandSZ);
  // The DWORD at 5, the non-numeric name and entry 200 are all absent from the expected list,
  // while 60 is still read.
  registry.SetValue(RegRoot::kLocalMachine, chrome + list, u"5", platform::kRegDWord, std::string(4, '\1'));
  registry.SetText(RegRoot::kLocalMachine, chrome + list, u"60", u"dddd");
  registry.SetText(RegRoot::kLocalMachine, chrome + list, u"200", u"too far");
  registry.SetText(RegRoot::kLocalMachine, chrome + list, u"name", u"not numbered");
  // The UTF-16 text under the current user must arrive as UTF-8, two bytes per character.
  registry.SetText(RegRoot::kCurrentUser, edge + list, u"1", u"\u00e9\u00e9\u00e9\u00e9");
  // An existing policy key with no list yields neither a list nor an error.
  registry.AddKey(RegRoot::kCurrentUser, brave);  // a policy key without a list
  // Only this open fails; its access-denied status appears as error 5 in the one expected error,
  // and the other keys are still read.
  registry.FailOpen(RegRoot::kCurrentUser, chrome + list, platform::RegStatus::kAccessDenied);

  platform::ForceInstallPlaces places;
  places.policyKeys = {chrome, edge, brave};
  places.registry = &registry;
  const auto read = platform::ReadForceInstallLists(places);
  // The test expects the local-machine list before the current-user one.
  ASSERT_EQ(read.lists.size(), 2u);
  EXPECT_EQ(read.lists[0].policy, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Google\\Chrome\\ExtensionInstallForcelist");
  EXPECT_EQ(read.lists[0].entries, (std::vector<std::string>{"aaaa;https://clients2.google.com/service/update2/crx",
                                                             "bbbb", "cccc", "dddd"}));
  EXPECT_EQ(read.lists[1].policy, "HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Microsoft\\Edge\\ExtensionInstallForcelist");
  EXPECT_EQ(read.lists[1].entries, (std::vector<std::string>{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}));
  ASSERT_EQ(read.errors.size(), 1u);
  EXPECT_EQ(read.errors[0].message(),
            "Failed to open the policy key [HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Google\\Chrome\\"
            "ExtensionInstallForcelist]: error 5");
  // Every key the reader opened, including on paths that found nothing, must be closed again.
  EXPECT_EQ(registry.OpenHandles(), 0u);
}

}  // namespace
