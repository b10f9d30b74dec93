// The scanner on profiles that the real browsers wrote (make_profiles.py, run once per test
// run as this folder's fixture): Debian's Chromium with extensions it loaded unpacked and
// installed from a CRX, in two profiles of one user-data folder, and Firefox ESR with
// WebExtension add-ons it accepted, one of them installed for the user outside the profile.
// The scanner runs with the configuration the demo and the README give, against the
// development backend; what it reports is compared with what the browsers recorded in their
// Preferences, Local State and extensions.json: every extension, with its id, its resolved
// name and its folder or archive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "qz_scanner/utils/digests.h"
#include "tests/integration/run_fixture.h"

namespace browser_profiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path ProfilesDir() {
  const char* dir = std::getenv("QZ_BROWSER_PROFILES");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

json readJSON(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return json::parse(in, nullptr, false);
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string normal(const fs::path& p) { return fs::weakly_canonical(p).string(); }

// One extension as the browser recorded it, or as the scanner reported it.
struct Extension {
  std::string id, name;
  json permissions, hostPermissions;  // Chrome-family only
  bool operator==(const Extension&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Extension& e) {
  return os << "{" << e.id << ", \"" << e.name << "\", " << e.permissions.dump() << ", " << e.hostPermissions.dump()
            << "}";
}
using ByFolder = std::map<std::string, Extension>;  // the folder or archive -> the extension

// Chromium's location numbers of the extensions that ship inside the browser.
bool BuiltIntoChromium(const json& entry) {
  const int location = entry.value("location", 0);
  return location == 5 || location == 10;  // COMPONENT, EXTERNAL_COMPONENT
}

// The text values of a manifest list; null when there are none (an empty list and a missing
// one are the same here).
json Texts(const json& list) {
  if (!list.is_array()) return nullptr;
  json texts = json::array();
  for (const auto& v : list)
    if (v.is_string()) texts.push_back(v);
  return texts.empty() ? json(nullptr) : texts;
}

// What Chromium recorded for every profile its Local State lists in `userData`. An unpacked
// extension's entry carries no manifest: its name is the one built into its folder's
// manifest (`built`), its permissions those of that manifest.
ByFolder RecordedByChromium(const fs::path& userData, const json& built) {
  ByFolder recorded;
  const json localState = readJSON(userData / "Local State");
  for (const auto& [profile, info] : localState["profile"]["info_cache"].items()) {
    const json prefs = readJSON(userData / profile / "Preferences");
    for (const auto& [id, entry] : prefs["extensions"]["settings"].items()) {
      if (BuiltIntoChromium(entry)) continue;
      fs::path folder = entry.value("path", "");
      if (folder.is_relative()) folder = userData / profile / "Extensions" / folder;
      Extension e{id, "", nullptr, nullptr};
      json manifest = entry.contains("manifest") ? entry["manifest"] : readJSON(folder / "manifest.json");
      if (entry.contains("manifest")) {
        e.name = manifest.value("name", "");
      } else {
        e.name = built["chromium"]["unpacked"].value(folder.string(), "?");
      }
      e.permissions = Texts(manifest["permissions"]);
      e.hostPermissions = Texts(manifest["host_permissions"]);
      recorded[normal(folder)] = e;
    }
  }
  return recorded;
}

// What Firefox recorded in the extensions.json of `profile`: the extensions it lists,
// except those that ship inside Firefox.
ByFolder RecordedByFirefox(const fs::path& profile) {
  static const std::set<std::string> builtIn = {"app-builtin", "app-builtin-addons", "app-system-defaults",
                                                "app-system-addons"};
  ByFolder recorded;
  for (const auto& addon : readJSON(profile / "extensions.json")["addons"]) {
    if (addon.value("type", "") != "extension" || builtIn.contains(addon.value("location", ""))) continue;
    recorded[normal(addon.value("path", ""))] = {addon.value("id", ""), addon["defaultLocale"].value("name", ""),
                                                 nullptr, nullptr};
  }
  return recorded;
}

class RealProfilesTest : public integration::ScannerRunTest {
 protected:
  void SetUp() override {
    if (ProfilesDir().empty()) GTEST_SKIP() << "QZ_BROWSER_PROFILES is not set";
    if (fs::exists(ProfilesDir() / "skipped")) {
      GTEST_SKIP() << "no browser profiles: " << readText(ProfilesDir() / "skipped");
    }
    ASSERT_TRUE(fs::exists(ProfilesDir() / "ready")) << "the browsers made no profiles in " << ProfilesDir();
    integration::ScannerRunTest::SetUp();
    built_ = readJSON(ProfilesDir() / "built.json");
  }

  fs::path browserHome() const { return ProfilesDir() / "home"; }

  // The configuration users start from (the demo's and the README's) for Linux.
  json config() const {
    json c = integration::QuietConfig(integration::FreeLoopbackPort());
    c["chrome"] = {{"scan_dirs",
                    {".config/google-chrome", ".config/microsoft-edge", ".config/BraveSoftware/Brave-Browser",
                     ".config/vivaldi", ".config/chromium", ".config/opera"}},
                   {"max_file_size", 50 << 20}};
    c["firefox"] = {{"scan_dirs", {".mozilla/firefox", ".config/mozilla/firefox"}},
                    {"scan_file_types", {"*.xpi", "*.rdf"}},
                    {"max_file_size", 50 << 20}};
    return c;
  }

  // The scanner on the browsers' home, which it must leave as it is: every answer is NONE
  // but the FETCH of `fetch` (a file name).
  json scan(const std::string& fetch) {
    EXPECT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config()).withVerdicts(
        {{"rules", {{{"file_name", fetch}, {"action", "FETCH"}, {"qzid", 71}}}},
         {"sessions", {{"4711", integration::QuietSession()}}}})));
    integration::ScannerRunOptions o;
    o.home = browserHome();
    o.programName = "qz_scanner_T4711T_";
    run_ = runScanner(o);
    EXPECT_EQ(run_.exitStatus, 0) << run_.out << run_.err;
    return backend_.dumpJSON();
  }

  // The extensions of `type` the scanner classified, by folder or archive; a folder reported
  // twice is a failure.
  static ByFolder Reported(const json& dump, const std::string& type) {
    ByFolder reported;
    for (const auto& r : dump["reports"]) {
      if (r["report_type"] != "SCANNER_DATA" || !r["data"].is_object()) continue;
      const json& d = r["data"];
      if (d.value("EventType", "") != "DISCOVERED" || d.value("ResultType", "") != type) continue;
      Extension e{d.value("Id", ""), d.value("Name", ""), nullptr, nullptr};
      if (type == "CHROME_EXT" && d["Info"].is_object()) {
        e.permissions = Texts(d["Info"]["Permissions"]);
        e.hostPermissions = Texts(d["Info"]["HostPermissions"]);
      }
      const std::string folder = normal(d.value("FilePath", ""));
      EXPECT_FALSE(reported.contains(folder)) << folder << " was reported twice";
      reported[folder] = e;
    }
    return reported;
  }

  json built_;
  integration::ScannerRun run_;
};

TEST_F(RealProfilesTest, EveryChromiumExtensionOfEveryProfileIsFoundWithItsIdNameAndFolder) {
  json dump = scan("none");
  const fs::path userData = browserHome() / ".config" / "chromium";
  ByFolder recorded = RecordedByChromium(userData, built_);
  // What the browser has: two profiles, each with its unpacked extension and the packed one.
  ASSERT_EQ(readJSON(userData / "Local State")["profile"]["info_cache"].size(), 2u);
  ASSERT_EQ(recorded.size(), 4u);
  ByFolder reported = Reported(dump, "CHROME_EXT");
  for (const auto& [folder, e] : recorded) {
    auto it = reported.find(folder);
    if (it == reported.end()) {
      ADD_FAILURE() << "not found: " << e << " in " << folder;
      continue;
    }
    EXPECT_EQ(it->second, e) << folder;
  }
  // Nothing else: the browser's own extensions at most.
  for (const auto& [folder, e] : reported) {
    if (!recorded.contains(folder)) {
      EXPECT_TRUE(folder.starts_with("/usr/lib/chromium/")) << folder << " " << e;
    }
  }
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_ERROR") ADD_FAILURE() << "error report: " << r["data"].dump();
  }
}

TEST_F(RealProfilesTest, EveryFirefoxAddOnIsFoundWithItsIdNameAndArchiveAndAFetchUploadsIt) {
  json dump = scan("sorter@tests.example.xpi");
  const fs::path profile = browserHome() / ".config" / "mozilla" / "firefox" / "qz.default";
  ByFolder recorded = RecordedByFirefox(profile);
  // The two side-loaded add-ons and the one installed for the user, all three active.
  ASSERT_EQ(recorded.size(), 3u);
  ByFolder reported = Reported(dump, "FIREFOX_EXT");
  EXPECT_EQ(reported, recorded);
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_ERROR") ADD_FAILURE() << "error report: " << r["data"].dump();
  }
  // The FETCH: the add-on's own archive, as Firefox keeps it.
  ASSERT_EQ(dump["samples"].size(), 1u);
  EXPECT_EQ(dump["samples"][0]["file_name"], "71.xpi");
  EXPECT_EQ(dump["samples"][0]["content_md5"],
            utils::GetFileHashes((profile / "extensions" / "sorter@tests.example.xpi").string()).MD5);
}

// The scanner leaves the browsers' files as they were (every answer but a FETCH is NONE).
TEST_F(RealProfilesTest, TheBrowsersFilesAreLeftAsTheyWere) {
  std::map<std::string, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(browserHome())) {
    if (e.is_regular_file()) before[e.path().string()] = utils::GetFileHashes(e.path().string()).MD5;
  }
  scan("none");
  std::map<std::string, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(browserHome())) {
    if (e.is_regular_file()) after[e.path().string()] = utils::GetFileHashes(e.path().string()).MD5;
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace browser_profiles
