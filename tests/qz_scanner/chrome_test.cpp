/*
 * Tests the browser-extension scanner in two layers. The first calls the pure parsers directly:
 * preference text, manifests, match patterns, the "Local State" profile list and force-install
 * policy lists. The second builds a fake home under a scratch directory, points the run settings'
 * home at it, and drives discover() and doCleanup() on a CapturingScanner. That scanner keeps the
 * results handed over, in order, instead of classifying them. A ReportCollector drains the global
 * report queue on its own thread while the scanner runs, and it must be stopped before its reports
 * are read. Many assertions fix the order of results and error reports, and so the order in which
 * profiles and files are read.
 */
#include "qz_scanner/chrome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/zip_writer.h"
#include "qz_scanner/platform/utf16.h"
#include "tests/utils/memory_registry.h"
#include "tests/utils/test_dir.h"

namespace fs = std::filesystem;
using qz_scanner::ChromeExtScanner;
using qz_scanner::ScannerStats;
using qz_scanner::SharedResult;
using utils_test::ReadFile;
using utils_test::ScratchDir;
using utils_test::WriteFile;

namespace {

// ---- The preference text parser ----

TEST(ChromePreferences, ReadsEntriesWithoutRegardToLetterCase) {
  // Keys are written in mixed case ("Extensions", "Settings", "FROM_WEBSTORE", "Description") to
  // show they are matched regardless of case. Members the parser does not read, such as "browser",
  // "events" or an object inside "permissions", are ignored. The second entry has only a path, so
  // its flags read false and its name is empty.
  const char* text = R"({
    "browser": {"window_placement": [1, 2, 3]},
    "Extensions": {
      "ui": {"developer_mode": false},
      "Settings": {
        "abcdefghijklmnopabcdefghijklmnop": {
          "FROM_WEBSTORE": true, "install_time": "13300000000000000", "was_installed_by_default": true,
          "manifest": {"name": "Helper", "Description": "does things", "homepage_url": "https://x.test/?a=1&b=2",
                       "permissions": ["tabs", {"any": "thing"}], "version": 3},
          "path": "abcdefghijklmnopabcdefghijklmnop/1.0_0", "state": 1, "events": []
        },
        "ponmlkjihgfedcbaponmlkjihgfedcba": {"path": "/opt/unpacked"}
      }
    },
    "profile": {"name": "Person 1"}
  })";
  auto parsed = qz_scanner::parseChromePreferences(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);
  const auto& a = parsed->at(qz_scanner::ChromeExtID("abcdefghijklmnopabcdefghijklmnop"));
  EXPECT_TRUE(a.FromWebstore);
  EXPECT_EQ(a.InstallTimeStr, "13300000000000000");
  EXPECT_TRUE(a.WasInstalledByDefault);
  EXPECT_EQ(a.Manifest.Name, "Helper");
  EXPECT_EQ(a.Manifest.Description, "does things");
  EXPECT_EQ(a.Manifest.HomepageURL, "https://x.test/?a=1&b=2");
  EXPECT_EQ(a.Path, "abcdefghijklmnopabcdefghijklmnop/1.0_0");
  const auto& b = parsed->at(qz_scanner::ChromeExtID("ponmlkjihgfedcbaponmlkjihgfedcba"));
  EXPECT_FALSE(b.FromWebstore);
  EXPECT_FALSE(b.WasInstalledByDefault);
  EXPECT_EQ(b.Manifest.Name, "");
  EXPECT_EQ(b.Path, "/opt/unpacked");
}

// Wraps the inner text in the given number of brackets, so Nested(3, "x") gives "[[[x]]]". It is
// used to build texts just at, just past and far past the depth limit.
std::string Nested(size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(ChromePreferences, AcceptsOrRejectsTheWholeText) {
  struct Case {
    const char* name;
    std::string text;
    int wantEntries;        // -1: the text is refused
    const char* wantError;  // a part of the refusal's text
  };
  // A valid settings member reused by the depth cases, so that their acceptance turns on depth
  // alone.
  const std::string entry = R"("settings": {"id1": {"path": "id1/1.0_0"}})";
  // A wrongly typed field that the parser reads refuses the whole text: the "bad" entry also takes
  // "good" down with it. Wrong types in members that are not read are ignored. Depth counts even
  // inside ignored members: exactly kMaxPreferenceDepth levels are accepted and one more is
  // refused. Very deep or never-closed input must end in a depth error.
  const std::vector<Case> cases = {
      {"no extensions at all", R"({"profile": {}})", 0, ""},
      {"empty object", "{}", 0, ""},
      {"nulls leave fields empty", R"({"extensions": {"settings": {"id1": null, "id2": {"path": null}}}})", 2, ""},
      {"wrong types outside the entries read are ignored",
       R"({"extensions": {"ui": 5, "settings": {"id1": {"path": "p", "state": "x", "manifest": {"version": []}}}},
           "protection": 7})",
       1, ""},
      {"deep nesting below the limit in an ignored member", R"({"x": )" + Nested(qz_scanner::kMaxPreferenceDepth) +
                                                              R"(, "extensions": {)" + entry + "}}",
       1, ""},
      {"not JSON", "{\"extensions\": ", -1, "unexpected end of JSON input"},
      {"trailing garbage", "{} x", -1, "invalid character 'x'"},
      {"not an object", "[1, 2]", -1, "cannot unmarshal array"},
      {"text where a boolean is due",
       R"({"extensions": {"settings": {"good": {"path": "good/1"}, "bad": {"from_webstore": "true", "path": "bad/1"}}}})",
       -1, "from_webstore"},
      {"number where the path's text is due", R"({"extensions": {"settings": {"id1": {"path": 5}}}})", -1, "path"},
      {"text where the default flag is due",
       R"({"extensions": {"settings": {"id1": {"was_installed_by_default": "no"}}}})", -1, "was_installed_by_default"},
      {"extensions not an object", R"({"extensions": ["settings"]})", -1, "cannot unmarshal array"},
      {"settings not an object", R"({"extensions": {"settings": "x"}})", -1, "cannot unmarshal string"},
      {"an entry not an object", R"({"extensions": {"settings": {"id1": {"path": "p"}, "id2": 3}}})", -1,
       "cannot unmarshal number"},
      {"manifest name not a text", R"({"extensions": {"settings": {"id1": {"manifest": {"name": {"a": 1}}}}}})", -1,
       "cannot unmarshal object"},
      {"manifest not an object", R"({"extensions": {"settings": {"id1": {"manifest": "m"}}}})", -1,
       "cannot unmarshal string"},
      {"nesting one past the limit in an ignored member",
       R"({"x": )" + Nested(qz_scanner::kMaxPreferenceDepth + 1) + R"(, "extensions": {)" + entry + "}}", -1,
       "exceeded max depth"},
      {"100000 levels at the top", Nested(100000), -1, "exceeded max depth"},
      {"100000 levels inside an entry",
       R"({"extensions": {"settings": {"id1": {"manifest": {"name": )" + Nested(100000, "1") + "}}}}}", -1,
       "exceeded max depth"},
      {"100000 open brackets never closed", std::string(100000, '['), -1, "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = qz_scanner::parseChromePreferences(c.text);
    if (c.wantEntries < 0) {
      // If a text is wrongly accepted, the message shows how many entries were read.
      ASSERT_FALSE(parsed) << "accepted with " << parsed->size() << " entries";
      // Only a part of the refusal's text is required to appear, not the whole message.
      EXPECT_NE(parsed.error().message().find(c.wantError), std::string::npos) << parsed.error().message();
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(static_cast<int>(parsed->size()), c.wantEntries);
    }
  }
}

// A relative path is joined under "<profile>/Extensions" and cleaned lexically: "." and doubled or
// trailing separators go, ".." climbs, and climbing stops at the root. So "../../Documents"
// resolves to "/home/u/Documents". An absolute path, even one with "..", is returned unchanged.
// This call does not check confinement.
TEST(ChromePreferences, EntryPathsResolveBelowExtensions) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"abc/1.0_0", "/home/u/prof/Extensions/abc/1.0_0"},
      {"./abc//1.0_0/", "/home/u/prof/Extensions/abc/1.0_0"},
      {"../../Documents", "/home/u/Documents"},
      {"../../../../../../x", "/x"},
      {"/opt/elsewhere/../ext", "/opt/elsewhere/../ext"},  // absolute: taken unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(qz_scanner::chromeExtensionDirectory("/home/u/prof", c.path), c.want) << c.path;
}

TEST(ChromeExtensionInfo, EncodesFieldNamesInOrderWithoutTheDirectory) {
  qz_scanner::ChromeExtensionInfo info;
  info.ExtId = "abc";
  info.Description = "d<b>";
  info.HomepageURL = "https://x.test/?a=1&b=2";
  info.Name = "n";
  info.FromWebstore = true;
  info.extDirectoryPath = "/home/u/prof/Extensions/abc/1.0_0";
  api::ScannerResults result;
  result.Info = info;
  auto json = utils::ToJSON(result.Info);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"ExtId":"abc","HostPermissions":null,"Description":"d\u003cb\u003e",)"
            R"("HomepageURL":"https://x.test/?a=1\u0026b=2","Name":"n","Permissions":null,)"
            R"("WasInstalledByDefault":false,"FromWebstore":true})");
}

// ---- Manifests, permissions, profiles: the pure parsers ----

TEST(ChromePreferences, ReadsOperasEntriesAndTellsWhichHaveAManifest) {
  // Entries under "settings" and under "OPSETTINGS" are merged by id, and keys match in any case.
  // An id found in both lists keeps its "settings" entry. A null manifest sets HasManifest to
  // false, while any manifest object sets it to true.
  const char* text = R"({"extensions": {
    "settings": {"both": {"path": "both/1", "manifest": {"name": "from settings"}},
                 "unpacked": {"path": "/opt/u", "manifest": null}},
    "OPSETTINGS": {"both": {"path": "other/1", "manifest": {"name": "from opsettings"}},
                   "opera": {"path": "opera/2", "Manifest": {"name": "Opera thing"}}}}})";
  auto parsed = qz_scanner::parseChromePreferences(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 3u);
  const auto& both = parsed->at(qz_scanner::ChromeExtID("both"));
  EXPECT_EQ(both.Path, "both/1") << "an id in both lists keeps its settings entry";
  EXPECT_EQ(both.Manifest.Name, "from settings");
  EXPECT_TRUE(both.HasManifest);
  const auto& opera = parsed->at(qz_scanner::ChromeExtID("opera"));
  EXPECT_EQ(opera.Path, "opera/2");
  EXPECT_EQ(opera.Manifest.Name, "Opera thing");
  EXPECT_TRUE(opera.HasManifest);
  EXPECT_FALSE(parsed->at(qz_scanner::ChromeExtID("unpacked")).HasManifest) << "a null manifest is none";

  // A wrongly typed path under "opsettings" refuses the whole text, just as it would under
  // "settings".
  auto wrongOpera = qz_scanner::parseChromePreferences(R"({"extensions": {"opsettings": {"x": {"path": 1}}}})");
  EXPECT_FALSE(wrongOpera) << "Opera's entries follow the same rules";
}

TEST(ChromeManifest, ReadsTheDescribingFieldsAndToleratesOddLists) {
  struct Case {
    const char* name;
    std::string text;
    const char* wantError;  // nullptr: accepted
    const char* wantName;
    std::vector<std::string> wantPermissions;
    int64_t wantVersion;
  };
  // Manifest keys match in any case. Items in the permission list that are not text are skipped. A
  // permission list that is not a list reads as empty, and a version that is not a number reads as
  // 0. A wrongly typed name, text that is not JSON or not an object, and nesting past the limit
  // refuse the manifest.
  const std::vector<Case> cases = {
      {"plain", R"({"name": "N", "manifest_version": 3, "permissions": ["tabs", "storage"]})", nullptr, "N",
       {"tabs", "storage"}, 3},
      {"keys in other case", R"({"NAME": "N", "Permissions": ["tabs"], "Manifest_Version": 2})", nullptr, "N",
       {"tabs"}, 2},
      {"objects in the permission list are skipped",
       R"({"name": "N", "permissions": [{"fileSystem": ["write"]}, "tabs", 5, null]})", nullptr, "N", {"tabs"}, 0},
      {"a permission list that is not a list", R"({"name": "N", "permissions": "tabs", "manifest_version": "3"})",
       nullptr, "N", {}, 0},
      {"other members of any kind", R"({"name": "N", "background": {"service_worker": 5}, "icons": [1]})", nullptr,
       "N", {}, 0},
      {"name of the wrong kind", R"({"name": ["N"]})", "cannot unmarshal array", "", {}, 0},
      {"not JSON", R"({"name": )", "unexpected end of JSON input", "", {}, 0},
      {"not an object", R"("N")", "cannot unmarshal string", "", {}, 0},
      {"too deep", Nested(qz_scanner::kMaxPreferenceDepth + 2), "exceeded max depth", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = qz_scanner::parseChromeManifest(c.text);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message().find(c.wantError), std::string::npos) << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Name, c.wantName);
    // The lists and the version are read through their wrapper members, texts and version.
    EXPECT_EQ(parsed->Permissions.texts, c.wantPermissions);
    EXPECT_EQ(parsed->Version.version, c.wantVersion);
  }
}

TEST(ChromeManifest, MatchPatternsOfVersion2PermissionsAreHostPermissions) {
  for (const char* pattern : {"<all_urls>", "*://*/*", "https://*.example.test/*", "http://a.test/", "file:///*",
                              "ws://x.test/socket", "wss://x.test/*", "ftp://f.test/*"})
    EXPECT_TRUE(qz_scanner::isChromeMatchPattern(pattern)) << pattern;
  for (const char* other : {"tabs", "storage", "https://no-path.test", "gopher://x.test/*", "://x/", "", "*",
                            "https:///", "declarativeNetRequest"})
    EXPECT_FALSE(qz_scanner::isChromeMatchPattern(other)) << other;

  struct Case {
    const char* name;
    const char* manifest;
    std::vector<std::string> wantPermissions;
    std::vector<std::string> wantHosts;
  };
  // For manifest version 2, or no version at all, match patterns are taken out of "permissions"
  // and added after the declared host list, in the order they appear. Version 3 keeps both lists
  // exactly as written, including a pattern left in "permissions".
  const std::vector<Case> cases = {
      {"version 2 moves the patterns after the host list",
       R"({"manifest_version": 2, "permissions": ["tabs", "<all_urls>", "https://a.test/*", "storage"],
           "host_permissions": ["https://b.test/*", "https://a.test/*"]})",
       {"tabs", "storage"}, {"https://b.test/*", "https://a.test/*", "<all_urls>"}},
      {"no version reads as before version 3", R"({"permissions": ["*://*/*", "cookies"]})", {"cookies"},
       {"*://*/*"}},
      {"version 3 keeps its lists as written",
       R"({"manifest_version": 3, "permissions": ["scripting", "https://a.test/*"],
           "host_permissions": ["<all_urls>"]})",
       {"scripting", "https://a.test/*"}, {"<all_urls>"}},
      {"nothing", R"({"manifest_version": 3})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = qz_scanner::parseChromeManifest(c.manifest);
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Both outputs start with "stale" to show that the split replaces their contents rather than
    // appending to them.
    std::vector<std::string> permissions = {"stale"}, hosts = {"stale"};
    qz_scanner::chromeSplitPermissions(*manifest, permissions, hosts);
    EXPECT_EQ(permissions, c.wantPermissions);
    EXPECT_EQ(hosts, c.wantHosts);
  }
}

TEST(ChromeLocalState, ListsPlainProfileFoldersInNameOrderAndRefusesTheRest) {
  // Profile names are the keys of profile.info_cache, with "Profile" and "Info_Cache" matched in
  // any case, whatever each key's value is: "Profile 10" maps to 5 and is still kept. Plain folder
  // names are returned in byte order, so "Profile 10" comes before "Profile 2". Empty, ".", "..",
  // names with a separator, a drive prefix or a NUL are refused, and the refused names are listed
  // in byte order too.
  const char* text = R"({"browser": {"enabled_labs_experiments": []},
    "Profile": {"last_used": "Profile 1", "Info_Cache": {
      "Profile 2": {"name": "Work"}, "Default": {"name": "Person 1", "avatar_icon": "x"}, "Profile 1": {},
      "..": {}, ".": {}, "": {}, "../../.ssh": {}, "a/b": {}, "a\\b": {}, "/etc": {}, "C:evil": {},
      "nul\u0000x": {}, "Profile 10": 5}}})";
  auto parsed = qz_scanner::parseChromeLocalState(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->profiles, (std::vector<std::string>{"Default", "Profile 1", "Profile 10", "Profile 2"}));
  EXPECT_EQ(parsed->refused, (std::vector<std::string>{"", ".", "..", "../../.ssh", "/etc", "C:evil", "a/b",
                                                       "a\\b", std::string("nul\0x", 5)}));

  struct Bad {
    const char* text;
    const char* wantError;
  } bad[] = {
      {R"({"profile": {"info_cache": ["Default"]}})", "cannot unmarshal array"},
      {R"({"profile": "Default"})", "cannot unmarshal string"},
      {R"({"profile": )", "unexpected end of JSON input"},
  };
  for (const auto& b : bad) {
    auto refused = qz_scanner::parseChromeLocalState(b.text);
    ASSERT_FALSE(refused) << b.text;
    EXPECT_NE(refused.error().message().find(b.wantError), std::string::npos) << refused.error().message();
  }
  for (const char* none : {"{}", R"({"profile": {}})", R"({"profile": {"info_cache": {}}})"}) {
    auto empty = qz_scanner::parseChromeLocalState(none);
    ASSERT_TRUE(empty) << none;
    EXPECT_TRUE(empty->profiles.empty()) << none;
  }
}

TEST(ChromeForceInstall, TakesTheIdsOfEveryListAndNamesTheFirstPolicy) {
  // A list read from the registry holds items like "id;update URL" or a bare "id", and the id
  // before any ';' is taken, so ";nothing" and "" add none. In a policy file, only text items of
  // ExtensionInstallForcelist count. An id that appears in several lists keeps the first policy,
  // so "bbbb" stays with lists[0]. A broken file and a non-object file each give an error, while a
  // list value that is not a list ("ffff") is passed over silently.
  std::vector<platform::ForceInstallList> lists = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Google\\Chrome\\ExtensionInstallForcelist",
       {"aaaa;https://clients2.google.com/service/update2/crx", "bbbb", ";nothing", ""},
       ""},
      {"/etc/opt/chrome/policies/managed/a.json", {},
       R"({"ExtensionInstallForcelist": ["bbbb;https://x.test/u", "cccc", 7, {"x": 1}], "Other": ["dddd"]})"},
      {"/etc/chromium/policies/managed/broken.json", {}, R"({"ExtensionInstallForcelist": [)"},
      {"/etc/chromium/policies/managed/list.json", {}, R"(["eeee"])"},
      {"/etc/chromium/policies/managed/none.json", {}, R"({"ExtensionInstallForcelist": "ffff"})"},
  };
  const auto forced = qz_scanner::parseChromeForceInstallLists(lists);
  const std::map<std::string, std::string> want = {
      {"aaaa", lists[0].policy}, {"bbbb", lists[0].policy}, {"cccc", lists[1].policy}};
  EXPECT_EQ(forced.byId, want);
  // The two errors come in list order: the truncated file first, then the top-level array.
  ASSERT_EQ(forced.errors.size(), 2u);
  EXPECT_TRUE(forced.errors[0].message().starts_with("Failed to parse the policy file [" + lists[2].policy + "]: ["))
      << forced.errors[0].message();
  EXPECT_EQ(forced.errors[1].message(), "Failed to parse the policy file [" + lists[3].policy + "]: [not a JSON object]");
}

// ---- Disk fixtures ----

// Takes every report queued on the report queue while it lives (nothing else drains the
// queue in these tests, and a full queue would block the scanner).
class ReportCollector {
 public:
  // The thread starts in the initializer list. done_ and reports_ are declared before thread_, so
  // they are already constructed when run() first uses them.
  ReportCollector() : thread_([this] { run(); }) {}
  ~ReportCollector() { Stop(); }

  // Waits until everything queued so far is taken, then returns it all.
  std::vector<api::ScannerReport> Stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return reports_;
  }

 private:
  void run() {
    for (;;) {
      api::ScannerReport report;
      // Waits at most 20 ms, so done_ is checked at least that often once the queue is quiet.
      auto status = api::ReportChan().RecvFor(report, std::chrono::milliseconds(20));
      if (status == utils::RecvStatus::kValue) {
        reports_.push_back(std::move(report));
      } else if (done_ || status == utils::RecvStatus::kClosed) {
        return;
      }
    }
  }

  std::atomic<bool> done_{false};
  std::vector<api::ScannerReport> reports_;
  std::thread thread_;
};

// Keeps only error reports. Each one's data is serialised to JSON and its "Error" member is read,
// with "?" standing in when the member is absent or the serialisation failed (which parses "{}").
std::vector<std::string> ErrorTexts(const std::vector<api::ScannerReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    if (r.ReportType != api::SCANNER_ERROR) continue;
    auto json = utils::ToJSON(r.ReportData);
    auto parsed = nlohmann::json::parse(json.value_or("{}"));
    out.push_back(parsed.value("Error", std::string("?")));
  }
  return out;
}

// Puts each text on its own indented line, for use in failure messages.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "\n  " + t;
  return out;
}

// Builds the text of a preference file listing `entries` (id -> path).
std::string PrefsText(const std::vector<std::pair<std::string, nlohmann::json>>& entries) {
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& [id, entry] : entries) settings[id] = entry;
  return nlohmann::json{{"extensions", {{"settings", settings}}}, {"browser", {{"has_seen_welcome_page", true}}}}.dump();
}

// A complete webstore entry with its own manifest. The description is formed from the name, so
// "Helper" gives "Helper does things".
nlohmann::json Entry(const std::string& path, const std::string& name = "Ext") {
  return {{"path", path},
          {"from_webstore", true},
          {"was_installed_by_default", false},
          {"install_time", "13300000000000000"},
          {"manifest", {{"name", name}, {"description", name + " does things"}, {"homepage_url", "https://x.test/"}}}};
}

// Relative to the fake home. Scan directories are this path followed by a profile's name.
constexpr const char* kChromeDir = ".config/google-chrome";

// Keeps what the discovery hands over instead of classifying it.
class CapturingScanner : public ChromeExtScanner {
 public:
  using ChromeExtScanner::ChromeExtScanner;
  std::vector<SharedResult> found;  // in the order handed over

 protected:
  // discover() passes each result here. Keeping it, rather than classifying it, lets the tests
  // inspect the results in the order they were handed over.
  void handOverResult(const SharedResult& result) override { found.push_back(result); }
};

class ChromeFixture : public ::testing::Test {
 protected:
  // Creates the fake home and a temp folder under the scratch directory. The global HomeDir is
  // swapped for the fake home, and TearDown puts the saved value back so that later tests see the
  // real one.
  void SetUp() override {
    home_ = scratch_ / "home";
    fs::create_directories(home_);
    fs::create_directories(scratch_ / "tmp");
    savedHome_ = run::SettingsAtStart().HomeDir;
    run::SettingsAtStart().HomeDir = home_.string();
  }
  void TearDown() override { run::SettingsAtStart().HomeDir = savedHome_; }

  // An empty name gives the user-data folder itself, which holds "Local State" and the browser's
  // own Preferences.
  fs::path Profile(const std::string& name) const { return home_ / kChromeDir / name; }
  fs::path ExtDir(const std::string& profile, const std::string& id) const {
    return Profile(profile) / "Extensions" / id;
  }

  // An extension's version directory with a manifest and a script in it.
  fs::path MakeExtension(const fs::path& versionDir, const std::string& id) {
    WriteFile(versionDir / "manifest.json", R"({"name": ")" + id + R"(", "version": "1.0"})");
    WriteFile(versionDir / "js" / "background.js", "chrome.tabs.query({}, () => {}); // " + id);
    return versionDir;
  }

  // Each profile becomes "<kChromeDir>/<profile>", for example ".config/google-chrome/Default". An
  // empty profile gives the user-data folder. Force-install places are emptied so that policies on
  // the machine running the tests cannot change the results, and archives go under the scratch
  // "tmp" folder.
  std::unique_ptr<CapturingScanner> Scanner(const std::vector<std::string>& profiles) {
    config::ScannerConfigBase cfg;
    for (const auto& p : profiles) cfg.ScanDirs.push_back(std::string(kChromeDir) + "/" + p);
    auto scanner = std::make_unique<CapturingScanner>(cfg);
    scanner->setForceInstallPlaces({});  // none of the machine's own policies
    scanner->setTempDirectory((scratch_ / "tmp").string());
    EXPECT_TRUE(scanner->init());
    return scanner;
  }

  // Runs the discovery and returns its results and the reports it queued.
  std::vector<SharedResult> Discover(CapturingScanner& scanner, std::vector<api::ScannerReport>* reports = nullptr) {
    scanner.found.clear();
    ReportCollector collector;
    scanner.discover();
    auto queued = collector.Stop();
    if (reports != nullptr) *reports = queued;
    return scanner.found;
  }

  ScratchDir scratch_;
  fs::path home_;
  std::string savedHome_;
};

// Turns Unix seconds into the file clock through from_sys and sets that as the last write time.
void SetModified(const fs::path& p, int64_t unixSec) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{unixSec}}));
}

// The entry names version 1.0_0, while a second version 2.0_0 lies beside it. The result's path,
// file name and age come from the named version directory, but the archive covers the whole id
// directory.
TEST_F(ChromeFixture, ProfileWithOnlyPreferencesIsScannedAndTheIdDirectoryArchived) {
  const std::string id = "aaaabbbbccccddddeeeeffffgggghhhh";
  const fs::path version = MakeExtension(ExtDir("Default", id) / "1.0_0", id);
  MakeExtension(ExtDir("Default", id) / "2.0_0", id + "-next");
  WriteFile(Profile("Default") / "Preferences", PrefsText({{id, Entry(id + "/1.0_0", "Helper")}}));
  const int64_t modified = 1000000000;  // 2001-09-09
  SetModified(version, modified);

  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  const int64_t before = utils::NowUnixSeconds();
  auto found = Discover(*scanner, &reports);
  const int64_t after = utils::NowUnixSeconds();

  EXPECT_TRUE(reports.empty()) << Joined(ErrorTexts(reports));
  ASSERT_EQ(found.size(), 1u);
  const auto& r = *found[0];
  EXPECT_EQ(r.ScannerType, "CHROME_EXT");
  EXPECT_EQ(r.Id, id);
  EXPECT_EQ(r.Name, "Helper");
  EXPECT_EQ(r.FilePath, version.string());
  EXPECT_EQ(r.FileName, "1.0_0");
  // The age is "now minus modification time", and "now" falls somewhere between before and after.
  // With modified = 1000000000, the difference must therefore lie in [before − modified, after −
  // modified].
  EXPECT_GE(r.ModifiedTimeDiffSec, before - modified);
  EXPECT_LE(r.ModifiedTimeDiffSec, after - modified);
  const auto* info = r.Info.As<qz_scanner::ChromeExtensionInfo>();
  ASSERT_NE(info, nullptr) << r.Info.TypeName();
  EXPECT_EQ(info->ExtId, id);
  EXPECT_EQ(info->Name, "Helper");
  EXPECT_EQ(info->Description, "Helper does things");
  EXPECT_EQ(info->HomepageURL, "https://x.test/");
  EXPECT_TRUE(info->FromWebstore);
  EXPECT_EQ(info->extDirectoryPath, version.string());

  // The archive lies in the scanner's own temporary directory and covers the id's
  // directory, both versions: the same bytes as archiving that directory afresh.
  EXPECT_EQ(fs::path(r.UploadableFilePath).parent_path(), fs::path(scanner->getTempDirectory()));
  EXPECT_EQ(fs::path(r.UploadableFilePath).extension(), ".zip");
  // The scanner's temp directory is its own subdirectory of the configured scratch "tmp" folder.
  EXPECT_EQ(fs::path(scanner->getTempDirectory()).parent_path(), scratch_ / "tmp");
  const fs::path expected = scratch_ / "expected.zip";
  // The test requires the uploaded archive to match, byte for byte, an archive of the id directory
  // made afresh with the same function.
  ASSERT_TRUE(utils::ZipArchiveDirectory(ExtDir("Default", id).string(), expected.string()));
  const std::string archive = ReadFile(r.UploadableFilePath);
  EXPECT_EQ(archive, ReadFile(expected));
  EXPECT_NE(archive.find("2.0_0/js/background.js"), std::string::npos);
  // FileSize and Hashes describe the archive's bytes, not the extension's directory.
  EXPECT_EQ(r.FileSize, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(r.Hashes, utils::GetFileHashesFromContent(archive));
}

// An extension listed in both preference files yields one result per file. The two archives hash
// alike but lie at separate paths, so neither overwrites the other.
TEST_F(ChromeFixture, ExtensionListedInBothFilesYieldsTwoResults) {
  const std::string id = "bothbothbothbothbothbothbothboth";
  MakeExtension(ExtDir("Default", id) / "3.1_0", id);
  WriteFile(Profile("Default") / "Secure Preferences", PrefsText({{id, Entry(id + "/3.1_0", "From secure")}}));
  WriteFile(Profile("Default") / "Preferences", PrefsText({{id, Entry(id + "/3.1_0", "From plain")}}));

  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  EXPECT_TRUE(reports.empty()) << Joined(ErrorTexts(reports));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->Name, "From secure");  // "Secure Preferences" is read first
  EXPECT_EQ(found[1]->Name, "From plain");
  EXPECT_EQ(found[0]->Hashes, found[1]->Hashes);  // same directory, byte-identical archives
  EXPECT_NE(found[0]->UploadableFilePath, found[1]->UploadableFilePath);
}

TEST_F(ChromeFixture, EntriesWithoutAnExistingDirectoryYieldNothingAndSayNothing) {
  const std::string good = "goodgoodgoodgoodgoodgoodgoodgood";
  MakeExtension(ExtDir("Default", good) / "1.0_0", good);
  // Built from Entry with "path" removed, so it differs from the others only in having no path at
  // all.
  nlohmann::json noPath = Entry("");
  noPath.erase("path");
  // The entries cover an empty path, no path, a missing relative directory and a missing absolute
  // directory. Only the good one is found, and none of the others queues a report.
  WriteFile(Profile("Default") / "Preferences", PrefsText({{good, Entry(good + "/1.0_0")},
                                                           {"emptyemptyemptyemptyemptyemptyem", Entry("")},
                                                           {"nopathnopathnopathnopathnopathno", noPath},
                                                           {"missingmissingmissingmissingmiss", Entry("missing/1.0")},
                                                           {"absentabsentabsentabsentabsentab", Entry("/nonexistent/x")}}));
  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  EXPECT_TRUE(reports.empty()) << Joined(ErrorTexts(reports));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->Id, good);
}

// An absolute entry (an unpacked extension, loaded from anywhere) is archived as the
// directory it names, never with what lies beside it. A relative entry that resolves out
// of the profile's Extensions directory, by ".." or through a link, is refused by name and
// nothing of it is archived.
TEST_F(ChromeFixture, AbsoluteEntryIsArchivedAloneAndEntriesLeavingExtensionsAreRefused) {
  // A private file lies beside the unpacked folder. It must stay out of that folder's archive.
  const fs::path unpacked = MakeExtension(scratch_ / "elsewhere" / "unpacked", "unpacked");
  WriteFile(scratch_ / "elsewhere" / "private.txt", "the user's own file beside the extension");
  // Reached by "../../Documents" from the Extensions folder, with a private file beside it.
  const fs::path documents = Profile("") / "Documents";  // Extensions/../../Documents
  MakeExtension(documents, "climber");
  WriteFile(Profile("") / "private.txt", "beside Documents");
  MakeExtension(scratch_ / "linked" / "1.0_0", "linked");
  fs::create_directories(Profile("Default") / "Extensions");
  // The id directory is a link to a folder outside the profile, so its version path resolves out
  // of Extensions.
  fs::create_directory_symlink(scratch_ / "linked", ExtDir("Default", "linkedlinkedlinkedlinkedlinkedli"));
  const std::string climber = "climberclimberclimberclimberclim", linked = "linkedlinkedlinkedlinkedlinkedli";
  WriteFile(Profile("Default") / "Preferences",
            PrefsText({{"unpackedunpackedunpackedunpacked", Entry(unpacked.string())},
                       {climber, Entry("../../Documents")},
                       {linked, Entry(linked + "/1.0_0")}}));
  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->FilePath, unpacked.string());
  const fs::path expected = scratch_ / "expected.zip";
  ASSERT_TRUE(utils::ZipArchiveDirectory(unpacked.string(), expected.string()));
  EXPECT_EQ(ReadFile(found[0]->UploadableFilePath), ReadFile(expected)) << "only the named directory is archived";

  const auto errors = ErrorTexts(reports);
  ASSERT_EQ(errors.size(), 2u) << Joined(errors);
  // The climbing entry is named in its lexically normalised form. The linked entry is named by its
  // joined path, with the link not resolved.
  const std::string climbed = documents.lexically_normal().string();
  const std::string throughLink = (ExtDir("Default", linked) / "1.0_0").string();
  EXPECT_TRUE(errors[0].starts_with("Invalid extension path: [" + climbed + "]")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Invalid extension path: [" + throughLink + "]")) << errors[1];
  size_t archives = 0;
  // Counts the regular files in the scanner's temp directory. Only the accepted entry may have
  // left an archive there.
  for (const auto& e : fs::directory_iterator(scanner->getTempDirectory())) archives += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(archives, 1u) << "a refused entry is not archived";
}

TEST_F(ChromeFixture, AgeIsTakenFromTheDirectoryAndMayBeNegative) {
  const std::string id = "futurefuturefuturefuturefuturefu";
  const fs::path version = MakeExtension(ExtDir("Default", id) / "1.0_0", id);
  WriteFile(Profile("Default") / "Preferences", PrefsText({{id, Entry(id + "/1.0_0")}}));
  // Sets the modification time 10 days (10 × 86400 seconds) after now, so "now minus modification
  // time" is negative.
  const int64_t future = utils::NowUnixSeconds() + 10 * 86400;
  SetModified(version, future);
  auto scanner = Scanner({"Default"});
  const int64_t before = utils::NowUnixSeconds();
  auto found = Discover(*scanner);
  const int64_t after = utils::NowUnixSeconds();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_GE(found[0]->ModifiedTimeDiffSec, before - future);
  EXPECT_LE(found[0]->ModifiedTimeDiffSec, after - future);
  EXPECT_LT(found[0]->ModifiedTimeDiffSec, 0);
}

TEST_F(ChromeFixture, FailedArchiveIsReportedAndTheResultStillHandedOver) {
  const std::string id = "brokenbrokenbrokenbrokenbrokenbr";
  MakeExtension(ExtDir("Default", id) / "1.0_0", id);
  fs::create_symlink(scratch_ / "gone", ExtDir("Default", id) / "dangling");  // ends the archive
  WriteFile(Profile("Default") / "Preferences", PrefsText({{id, Entry(id + "/1.0_0")}}));
  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  ASSERT_EQ(found.size(), 1u);
  // A failed archive leaves the hashes empty, the uploadable path empty and the size at 0. The
  // result is handed over all the same.
  EXPECT_EQ(found[0]->Hashes, utils::FileHashes{});
  EXPECT_EQ(found[0]->UploadableFilePath, "");
  EXPECT_EQ(found[0]->FileSize, 0);
  const auto errors = ErrorTexts(reports);
  ASSERT_EQ(errors.size(), 1u) << Joined(errors);
  EXPECT_TRUE(errors[0].starts_with("Failed to re-pack chrome extension. Error: [")) << errors[0];
  // Whatever archive had been started is removed from the temp directory.
  EXPECT_TRUE(fs::is_empty(scanner->getTempDirectory())) << "the broken archive is not left behind";
}

TEST_F(ChromeFixture, BadPreferenceFilesAreReportedAndTheScanGoesOn) {
  const std::string id = "survivorsurvivorsurvivorsurvivor";
  // Each of the four profiles has the same extension, with a Preferences entry named after the
  // profile.
  for (const char* p : {"Typed", "Hostile", "Unreadable", "Fine"}) {
    MakeExtension(ExtDir(p, id) / "1.0_0", id);
    // Every profile lists the extension in "Preferences" unless replaced below.
    WriteFile(Profile(p) / "Preferences", PrefsText({{id, Entry(id + "/1.0_0", p)}}));
  }
  // A text where a boolean is due: nothing from that file, its sibling still read.
  nlohmann::json typed = Entry(id + "/1.0_0", "Typed secure");
  // Only this entry in Typed's Secure Preferences is wrong. That file is refused, while Typed's
  // plain Preferences still gives the result named "Typed".
  typed["from_webstore"] = "yes";
  WriteFile(Profile("Typed") / "Secure Preferences", PrefsText({{id, typed}}));
  // 100000 levels deep, and a 100 MB file (valid, listing the extension).
  WriteFile(Profile("Hostile") / "Secure Preferences", R"({"x": )" + Nested(100000) + "}");
  const fs::path huge = Profile("Hostile") / "Preferences";
  {
    std::ofstream out(huge, std::ios::binary | std::ios::trunc);
    // A valid file that lists the extension, padded with 100 blocks of 1 MiB, so it can only be
    // refused for its size.
    out << R"({"extensions": {"settings": {")" << id << R"(": {"path": ")" << id << R"(/1.0_0"}}}, "padding": ")";
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) out << block;
    out << "\"}";
    ASSERT_TRUE(out.good());
  }
  // A directory where the file is due.
  fs::remove(Profile("Unreadable") / "Preferences");
  fs::create_directories(Profile("Unreadable") / "Preferences");

  auto scanner = Scanner({"Typed", "Hostile", "Unreadable", "Fine"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  // The size is read before the file is removed, and the file is removed straight away so it takes
  // up no disk space for the rest of the test.
  const uintmax_t hugeSize = fs::file_size(huge);
  fs::remove(huge);
  EXPECT_GT(hugeSize, 100u << 20);

  std::vector<std::string> names;
  for (const auto& r : found) names.push_back(r->Name);
  // Results follow the configured profile order. Hostile loses both of its files and Unreadable
  // its only one, so neither of them yields a result.
  EXPECT_EQ(names, (std::vector<std::string>{"Typed", "Fine"}));
  const auto errors = ErrorTexts(reports);
  // The errors come in profile order, and within Hostile the Secure Preferences error comes before
  // the Preferences error. That matches Typed, where the secure file's error is the first one
  // reported.
  ASSERT_EQ(errors.size(), 4u) << Joined(errors);
  EXPECT_NE(errors[0].find("from_webstore"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("exceeded max depth"), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2], "The preference file [" + huge.string() + "] is too large: " +
                           std::to_string(hugeSize) + " bytes, the limit is 67108864");
  EXPECT_TRUE(errors[3].starts_with("Failed to read the preference file [" +
                                    (Profile("Unreadable") / "Preferences").string() + "]: "))
      << errors[3];
}

// ---- Names from the extension's folder, profiles from "Local State" ----

std::string InfoJSON(const api::ScannerResults& r) { return utils::ToJSON(r.Info).value_or("?"); }

// An entry as Chromium writes it for an extension loaded unpacked: an absolute path, no
// manifest.
nlohmann::json UnpackedEntry(const fs::path& dir) {
  return {{"path", dir.string()}, {"location", 8}, {"creation_flags", 38}, {"first_install_time", "13400000000000000"}};
}

TEST_F(ChromeFixture, EntriesWithoutManifestAreDescribedByTheirFolderWithLocalisedNames) {
  const fs::path unpacked = scratch_ / "dev" / "unpacked";
  // "__MSG_name__" placeholders are looked up in _locales/<default_locale>/messages.json, with
  // names matched in any case ("AppName" against "appname", "desc" against "DESC"). A placeholder
  // inside longer text is replaced in place. Messages from the "de" locale are not used.
  WriteFile(unpacked / "manifest.json",
            R"js({"name": "__MSG_AppName__", "description": "__MSG_desc__ (dev build)", "version": "1.0",
                "homepage_url": "https://home.test/", "default_locale": "en_US", "manifest_version": 3,
                "permissions": ["tabs", "storage"], "host_permissions": ["<all_urls>"]})js");
  WriteFile(unpacked / "_locales" / "en_US" / "messages.json",
            R"({"appname": {"message": "Localised Name"}, "DESC": {"message": "Does things"}})");
  WriteFile(unpacked / "_locales" / "de" / "messages.json", R"({"appname": {"message": "Falsch"}})");

  const std::string packed = "packedpackedpackedpackedpackedpa";
  // A version 2 manifest: its match pattern moves to the host permissions, and its object item is
  // skipped.
  WriteFile(ExtDir("Default", packed) / "2.0_0" / "manifest.json",
            R"({"name": "Packed", "manifest_version": 2, "permissions": ["storage", "https://p.test/*", {"x": 1}]})");

  // A preference entry's own manifest is used as it is, localised from the folder.
  const std::string stored = "storedstoredstoredstoredstoredst";
  WriteFile(ExtDir("Default", stored) / "1_0" / "manifest.json", R"({"name": "not read"})");
  WriteFile(ExtDir("Default", stored) / "1_0" / "_locales" / "fr" / "messages.json",
            R"({"Nom": {"message": "Le nom"}})");
  nlohmann::json storedEntry = Entry(stored + "/1_0");
  // This manifest is used instead of the folder's own manifest.json, but it is still localised
  // from the folder's "fr" messages. "__MSG_none__" has no message there and is kept as written.
  storedEntry["manifest"] = {{"name", "__MSG_nom__"}, {"default_locale", "fr"}, {"description", "__MSG_none__"},
                             {"permissions", {"cookies"}}};

  // A default locale that would leave the folder is not followed.
  const std::string climber = "climberclimberclimberclimberclim";
  // The default locale would lead out of the extension's folder to a messages file. The name must
  // stay as the placeholder, and no error is reported for it.
  WriteFile(ExtDir("Default", climber) / "1_0" / "manifest.json",
            R"({"name": "__MSG_n__", "default_locale": "../../../../../elsewhere"})");
  WriteFile(Profile("") / "elsewhere" / "messages.json", R"({"n": {"message": "escaped"}})");
  nlohmann::json climberEntry = Entry(climber + "/1_0");
  climberEntry.erase("manifest");

  nlohmann::json packedEntry = Entry(packed + "/2.0_0");
  packedEntry.erase("manifest");
  WriteFile(Profile("Default") / "Preferences",
            PrefsText({{"unpackedunpackedunpackedunpacked", UnpackedEntry(unpacked)},
                       {packed, packedEntry},
                       {stored, storedEntry},
                       {climber, climberEntry}}));

  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  EXPECT_TRUE(reports.empty()) << Joined(ErrorTexts(reports));
  ASSERT_EQ(found.size(), 4u);
  std::map<std::string, SharedResult> byId;
  // Results are looked up by id, because this test does not assert their order.
  for (const auto& r : found) byId[r->Id] = r;

  const auto& u = *byId.at("unpackedunpackedunpackedunpacked");
  EXPECT_EQ(u.Name, "Localised Name");
  EXPECT_EQ(u.FilePath, unpacked.string());
  // FromWebstore and WasInstalledByDefault are false because the unpacked entry has neither
  // member. The description's placeholder is replaced while "(dev build)" stays.
  EXPECT_EQ(InfoJSON(u),
            R"({"ExtId":"unpackedunpackedunpackedunpacked","HostPermissions":["\u003call_urls\u003e"],)"
            R"js("Description":"Does things (dev build)","HomepageURL":"https://home.test/","Name":"Localised Name",)js"
            R"("Permissions":["tabs","storage"],"WasInstalledByDefault":false,"FromWebstore":false})");

  const auto& p = *byId.at(packed);
  EXPECT_EQ(p.Name, "Packed");
  EXPECT_EQ(InfoJSON(p), R"({"ExtId":")" + packed +
                             R"(","HostPermissions":["https://p.test/*"],"Description":"","HomepageURL":"",)"
                             R"("Name":"Packed","Permissions":["storage"],"WasInstalledByDefault":false,)"
                             R"("FromWebstore":true})");

  const auto* s = byId.at(stored)->Info.As<qz_scanner::ChromeExtensionInfo>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Name, "Le nom");
  EXPECT_EQ(s->Description, "__MSG_none__") << "an unknown message is kept as written";
  EXPECT_EQ(s->Permissions, (std::vector<std::string>{"cookies"}));
  EXPECT_EQ(byId.at(stored)->Name, "Le nom");

  EXPECT_EQ(byId.at(climber)->Name, "__MSG_n__");
}

TEST_F(ChromeFixture, UnreadableManifestsAreReportedByNameAndTheExtensionStillFound) {
  const fs::path broken = scratch_ / "dev" / "broken";
  // The five folders cover a truncated manifest, a name that is an object, no manifest at all, a
  // manifest padded past the size limit, and a messages file that is a list rather than an object.
  WriteFile(broken / "manifest.json", R"({"name": )");
  WriteFile(broken / "background.js", "//");
  const fs::path typed = scratch_ / "dev" / "typed";
  WriteFile(typed / "manifest.json", R"({"name": {"en": "x"}})");
  const fs::path none = scratch_ / "dev" / "none";
  WriteFile(none / "background.js", "//");
  const fs::path huge = scratch_ / "dev" / "huge";
  WriteFile(huge / "manifest.json", R"({"name": "x", "pad": ")" + std::string(4 << 20, 'x') + "\"}");
  const fs::path messages = scratch_ / "dev" / "messages";
  WriteFile(messages / "manifest.json", R"({"name": "__MSG_n__", "default_locale": "en"})");
  WriteFile(messages / "_locales" / "en" / "messages.json", R"([{"n": {"message": "x"}}])");
  // The errors are asserted in the order of the ids "a-" to "e-".
  WriteFile(Profile("Default") / "Preferences",
            PrefsText({{"a-broken", UnpackedEntry(broken)},
                       {"b-typed", UnpackedEntry(typed)},
                       {"c-none", UnpackedEntry(none)},
                       {"d-huge", UnpackedEntry(huge)},
                       {"e-messages", UnpackedEntry(messages)}}));
  auto scanner = Scanner({"Default"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  ASSERT_EQ(found.size(), 5u) << "each is still found, archived and classified";
  for (const auto& r : found) {
    // An unreadable manifest leaves the name empty. A readable manifest whose messages cannot be
    // parsed keeps its placeholder.
    EXPECT_EQ(r->Name, r->Id == "e-messages" ? "__MSG_n__" : "") << r->Id;
    EXPECT_FALSE(r->UploadableFilePath.empty()) << r->Id;
  }
  const auto errors = ErrorTexts(reports);
  ASSERT_EQ(errors.size(), 5u) << Joined(errors);
  EXPECT_TRUE(errors[4].starts_with("Failed to parse the messages [" +
                                    (messages / "_locales" / "en" / "messages.json").string() + "]: ["))
      << errors[4];
  EXPECT_TRUE(errors[0].starts_with("Failed to parse the manifest [" + (broken / "manifest.json").string() +
                                    "]: [unexpected end of JSON input"))
      << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Failed to parse the manifest [" + (typed / "manifest.json").string() +
                                    "]: [json: cannot unmarshal object"))
      << errors[1];
  EXPECT_TRUE(errors[2].starts_with("Failed to read the manifest [" + (none / "manifest.json").string() + "]: "))
      << errors[2];
  EXPECT_TRUE(errors[3].starts_with("The manifest [" + (huge / "manifest.json").string() + "] is too large: "))
      << errors[3];
}

TEST_F(ChromeFixture, ProfilesListedInLocalStateAreScannedOnceInNameOrder) {
  // The user-data folder: its own Preferences (Opera keeps its profile there, entries
  // under opsettings), and the profiles that its Local State lists.
  const std::string opera = "operaoperaoperaoperaoperaoperaop", first = "firstfirstfirstfirstfirstfirstfi",
                    second = "secondsecondsecondsecondsecondse", outside = "outsideoutsideoutsideoutsideouts";
  // The user-data folder's own Preferences lists its extension only under "opsettings".
  MakeExtension(Profile("") / "Extensions" / opera / "1_0", opera);
  WriteFile(Profile("") / "Preferences",
            nlohmann::json{{"extensions", {{"opsettings", {{opera, Entry(opera + "/1_0", "Opera's")}}}}}}.dump());
  for (const auto& [profile, id] : std::vector<std::pair<std::string, std::string>>{
           {"Default", first}, {"Profile 1", second}}) {
    MakeExtension(ExtDir(profile, id) / "1_0", id);
    WriteFile(Profile(profile) / "Preferences", PrefsText({{id, Entry(id + "/1_0", profile)}}));
  }
  // A folder that a hostile name or a link would reach, with an extension of its own.
  const fs::path beside = home_ / ".config" / "beside";
  MakeExtension(beside / "Extensions" / outside / "1_0", outside);
  WriteFile(beside / "Preferences", PrefsText({{outside, Entry(outside + "/1_0", "outside")}}));
  fs::create_directory_symlink(beside, Profile("Linked"));
  // The list holds two real profiles, one listed profile that does not exist ("Profile 3", which
  // is skipped silently), and three that must be refused. ".." and "../beside" are already refused
  // by the parser. "Linked" passes the name check but is a link out of the folder.
  WriteFile(Profile("") / "Local State",
            R"({"profile": {"info_cache": {"Profile 1": {}, "Default": {}, "Profile 3": {},
                "../beside": {}, "..": {}, "Linked": {}}}})");

  // The user-data folder and one of its profiles are both configured.
  auto scanner = Scanner({"", "Profile 1"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  std::vector<std::string> names;
  for (const auto& r : found) names.push_back(r->Name);
  // The user-data folder's own entries come first, then the listed profiles in name order.
  // "Profile 1" is also configured directly, but it yields only one result.
  EXPECT_EQ(names, (std::vector<std::string>{"Opera's", "Default", "Profile 1"}));
  const auto errors = ErrorTexts(reports);
  const std::string localState = (Profile("") / "Local State").lexically_normal().string();
  ASSERT_EQ(errors.size(), 3u) << Joined(errors);
  // The three refusals come in byte order of the names: "..", "../beside", then "Linked".
  EXPECT_EQ(errors[0], "The profile [..] listed in [" + localState + "] is not a folder of the user-data folder");
  EXPECT_EQ(errors[1], "The profile [../beside] listed in [" + localState + "] is not a folder of the user-data folder");
  EXPECT_EQ(errors[2], "The profile [Linked] listed in [" + localState + "] is not a folder of the user-data folder");
}

TEST_F(ChromeFixture, MissingBrowsersAreSilentAndBrokenProfileListsReported) {
  const std::string id = "keptkeptkeptkeptkeptkeptkeptkept";
  MakeExtension(ExtDir("Broken/Default", id) / "1_0", id);
  WriteFile(Profile("Broken") / "Local State", R"({"profile": {"info_cache": {"Default": )");
  fs::create_directories(Profile("Directory"));
  fs::create_directories(Profile("Directory") / "Local State");
  WriteFile(Profile("Typed") / "Local State", R"({"profile": {"info_cache": ["Default"]}})");
  // A profile folder that does not exist yields nothing and reports nothing. The other three each
  // have a "Local State" that is truncated, is a directory, or has a list where an object is due.
  auto scanner = Scanner({"Not installed", "Broken", "Directory", "Typed"});
  std::vector<api::ScannerReport> reports;
  auto found = Discover(*scanner, &reports);
  EXPECT_TRUE(found.empty());
  const auto errors = ErrorTexts(reports);
  ASSERT_EQ(errors.size(), 3u) << Joined(errors);
  EXPECT_TRUE(errors[0].starts_with("Failed to parse the profile list [" +
                                    (Profile("Broken") / "Local State").string() + "]: [unexpected end"))
      << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Failed to read the profile list [" +
                                    (Profile("Directory") / "Local State").string() + "]: "))
      << errors[1];
  EXPECT_TRUE(errors[2].starts_with("Failed to parse the profile list [" +
                                    (Profile("Typed") / "Local State").string() + "]: [json: cannot unmarshal array"))
      << errors[2];
}

// ---- Removal ----

TEST_F(ChromeFixture, CleanupRemovesOnlyYoungExtensionsStrictlyBelowExtensions) {
  // Each case makes a fresh scanner for the "Default" profile, registers one result with
  // addMalwareResult, runs doCleanup, and then checks the files, the queued reports, the record's
  // event, the page reports and the statistics.
  const fs::path outsideTarget = scratch_ / "outside" / "target";
  WriteFile(outsideTarget / "keep.txt", "the user's file");
  WriteFile(scratch_ / "outside2" / "1.0_0" / "keep.txt", "another user file");
  const fs::path documents = Profile("") / "Documents";
  WriteFile(documents / "keep.txt", "documents");
  WriteFile(Profile("Default") / "Preferences", "{}");

  struct Case {
    std::string name;
    std::function<std::string()> setup;  // makes the fixture, returns FilePath
    int64_t age;
    std::string infection;
    const char* wantEvent;             // nullptr: nothing queued
    std::string wantError;             // "" : no error report; else a prefix
    std::vector<fs::path> wantGone;
    std::vector<fs::path> wantKept;
  };
  // Creates "Default/Extensions/<id>/1.0_0" and returns its path.
  auto ext = [&](const std::string& id) { return MakeExtension(ExtDir("Default", id) / "1.0_0", id); };
  // The error text that every refused path starts with.
  const std::string refused = "Cleanup failed: [The path [";
  // The age limit is 5184000 seconds and includes its end, so one second more is refused. A
  // negative age, meaning a directory dated in the future, is removed. A refusal keeps the path's
  // files.
  const std::vector<Case> cases = {
      {"young at the limit", [&] { return ext("limit").string(); }, 5184000, api::INFECTED, api::CLEANUP_SUCCESS, "",
       {ExtDir("Default", "limit") / "1.0_0"}, {ExtDir("Default", "limit"), Profile("Default") / "Preferences"}},
      {"one second too old", [&] { return ext("old").string(); }, 5184001, api::INFECTED, api::CLEANUP_FAILURE,
       "The extension [one second too old] is older than [5184000] secs", {}, {ExtDir("Default", "old") / "1.0_0"}},
      {"dated in the future", [&] { return ext("future").string(); }, -864000, api::INFECTED, api::CLEANUP_SUCCESS,
       "", {ExtDir("Default", "future") / "1.0_0"}, {ExtDir("Default", "future")}},
      {"not infected", [&] { return ext("clean").string(); }, 0, "", nullptr, "", {},
       {ExtDir("Default", "clean") / "1.0_0"}},
      {"absolute path outside the profile", [&] { return outsideTarget.string(); }, 0, api::INFECTED,
       api::CLEANUP_FAILURE, refused + outsideTarget.string() + "] is not inside", {}, {outsideTarget / "keep.txt"}},
      {"relative climb out of Extensions",
       [&] { return (Profile("Default") / "Extensions" / ".." / ".." / "Documents").string(); }, 0, api::INFECTED,
       api::CLEANUP_FAILURE, refused, {}, {documents / "keep.txt"}},
      {"the Extensions directory itself", [&] { return (Profile("Default") / "Extensions").string(); }, 0,
       api::INFECTED, api::CLEANUP_FAILURE, refused, {}, {Profile("Default") / "Extensions"}},
      {"empty path", [&] { return std::string(); }, 0, api::INFECTED, api::CLEANUP_FAILURE, refused + "] is not inside",
       {}, {Profile("Default")}},
      {"profile that is not configured",
       [&] { return MakeExtension(ExtDir("Other", "other") / "1.0_0", "other").string(); }, 0, api::INFECTED,
       api::CLEANUP_FAILURE, refused, {}, {ExtDir("Other", "other") / "1.0_0"}},
      {"version directory is a link to outside: the link goes, its target stays",
       [&] {
         fs::create_directories(ExtDir("Default", "linkv"));
         fs::create_directory_symlink(outsideTarget, ExtDir("Default", "linkv") / "1.0_0");
         return (ExtDir("Default", "linkv") / "1.0_0").string();
       },
       0, api::INFECTED, api::CLEANUP_SUCCESS, "", {ExtDir("Default", "linkv") / "1.0_0"},
       {outsideTarget / "keep.txt", ExtDir("Default", "linkv")}},
      {"id directory is a link to outside: refused",
       [&] {
         fs::create_directories(Profile("Default") / "Extensions");
         fs::create_directory_symlink(scratch_ / "outside2", ExtDir("Default", "linkid"));
         return (ExtDir("Default", "linkid") / "1.0_0").string();
       },
       0, api::INFECTED, api::CLEANUP_FAILURE, refused, {}, {scratch_ / "outside2" / "1.0_0" / "keep.txt"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scanner = Scanner({"Default"});
    auto result = std::make_shared<api::ScannerResults>();
    result->ScannerType = api::CHROME_EXT;
    result->Id = c.name;
    result->FilePath = c.setup();
    result->ModifiedTimeDiffSec = c.age;
    result->InfectionStatus = c.infection;
    result->EventType = api::DISCOVERED;
    // A hash made from the case name, so that each case's record is distinct.
    result->Hashes = utils::GetFileHashesFromContent(c.name);
    scanner->addMalwareResult(result);

    ReportCollector collector;
    scanner->doCleanup();
    const auto reports = collector.Stop();

    // symlink_status does not follow links, so a link that is still there counts as not removed
    // even when its target is gone.
    for (const auto& p : c.wantGone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p << " was not removed";
    for (const auto& p : c.wantKept) EXPECT_TRUE(fs::exists(p)) << p << " was removed";
    // A record that is not infected queues nothing and keeps its DISCOVERED event.
    if (c.wantEvent == nullptr) {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(result->EventType, api::DISCOVERED);
      continue;
    }
    ASSERT_FALSE(reports.empty());
    // The first report is always the data report carrying the event. A refusal or failure adds
    // exactly one error report after it.
    EXPECT_EQ(reports[0].ReportType, api::SCANNER_DATA);
    const auto* queued = reports[0].ReportData.As<api::ScannerResults>();
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->EventType, c.wantEvent);
    EXPECT_EQ(queued->Id, c.name);
    // A removal marks the record "CLEANED", in the queued report, on the page and in the
    // statistics; a refused or failed one leaves it "INFECTED".
    const bool removed = std::string(c.wantEvent) == api::CLEANUP_SUCCESS;
    const std::string wantStatus = removed ? api::CLEANED : api::INFECTED;
    EXPECT_EQ(queued->InfectionStatus, wantStatus);
    EXPECT_EQ(result->EventType, c.wantEvent);
    const auto page = scanner->getDOMReports();
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].InfectionStatus, wantStatus);
    const utils::AnyValue statsValue = scanner->getStats();  // kept: As points into it
    const auto* stats = statsValue.As<ScannerStats>();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->TotalFound, 1);
    EXPECT_EQ(stats->Cleaned, removed ? 1 : 0);
    const auto errors = ErrorTexts(reports);
    if (c.wantError.empty()) {
      EXPECT_EQ(reports.size(), 1u) << Joined(errors);
    } else {
      ASSERT_EQ(reports.size(), 2u) << Joined(errors);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.wantError)) << errors[0];
    }
  }
}

// An infected extension of a profile that only "Local State" names is removed like one of
// a configured profile; one that a force-install list names is removed and reported, since
// the browser installs it again.
TEST_F(ChromeFixture, CleanupCoversDiscoveredProfilesAndReportsForceInstalledExtensions) {
  // Three extensions live in "Profile 1", which only "Local State" names: the scanner is
  // configured with the user-data folder alone. One is force-installed by a policy file, one by a
  // registry value, and one by neither.
  const std::string byFile = "byfilebyfilebyfilebyfilebyfileby", byKey = "bykeybykeybykeybykeybykeybykeyby",
                    free = "freefreefreefreefreefreefreefree";
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  for (const auto& id : {byFile, byKey, free}) {
    MakeExtension(ExtDir("Profile 1", id) / "1_0", id);
    entries.emplace_back(id, Entry(id + "/1_0", id));
  }
  WriteFile(Profile("Profile 1") / "Preferences", PrefsText(entries));
  WriteFile(Profile("") / "Local State", R"({"profile": {"info_cache": {"Profile 1": {}}}})");

  const fs::path policies = scratch_ / "policies";
  WriteFile(policies / "managed.json",
            R"({"ExtensionInstallForcelist": [")" + byFile + R"(;https://update.test/x"]})");
  WriteFile(policies / "broken.json", "{");
  sysinfo_test::MemoryRegistry registry;
  const std::u16string edge = u"SOFTWARE\\Policies\\Microsoft\\Edge";
  // Stores the id as a value named "1" under the force-install key, in the in-memory registry.
  registry.SetText(platform::RegRoot::kCurrentUser, edge + u"\\ExtensionInstallForcelist", u"1",
                   platform::UTF8ToUTF16(byKey));

  auto scanner = Scanner({""});
  // Takes the policy directory, the registry key and the registry to read them from.
  scanner->setForceInstallPlaces({{policies.string()}, {edge}, &registry});
  auto found = Discover(*scanner);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& r : found) {
    r->InfectionStatus = api::INFECTED;
    r->ModifiedTimeDiffSec = 0;
    scanner->addMalwareResult(r);
  }
  // The policy places are read during cleanup, so the broken file's error shows up among these
  // reports.
  ReportCollector collector;
  scanner->doCleanup();
  const auto reports = collector.Stop();

  for (const auto& id : {byFile, byKey, free})
    EXPECT_FALSE(fs::exists(ExtDir("Profile 1", id) / "1_0")) << id << " was not removed";
  size_t removed = 0;
  for (const auto& r : reports) {
    const auto* queued = r.ReportData.As<api::ScannerResults>();
    if (r.ReportType == api::SCANNER_DATA && queued != nullptr && queued->EventType == api::CLEANUP_SUCCESS) ++removed;
  }
  // All three are removed, including the two that the browser will install again.
  EXPECT_EQ(removed, 3u);
  auto errors = ErrorTexts(reports);
  // Sorted, since the order of errors across the two policy sources is not asserted.
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 3u) << Joined(errors);
  EXPECT_TRUE(errors[0].starts_with("Failed to parse the policy file [" + (policies / "broken.json").string() + "]"))
      << errors[0];
  EXPECT_EQ(errors[1], "The extension [" + byFile + "] is installed by the policy [" +
                           (policies / "managed.json").string() + "]; the browser will install it again");
  EXPECT_EQ(errors[2], "The extension [" + byKey +
                           "] is installed by the policy [HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Microsoft\\Edge\\"
                           "ExtensionInstallForcelist]; the browser will install it again");
  // Every registry key opened during the scan was closed again.
  EXPECT_EQ(registry.OpenHandles(), 0u);
}

TEST(ChromeConfinement, ResolvesTheParentAndKeepsTheLastElement) {
  ScratchDir scratch;
  // Resolved with canonical so the expected text matches the resolved form the function returns,
  // even if the scratch path goes through a link.
  const fs::path profile = fs::canonical(scratch.path()) / "prof";
  fs::create_directories(profile / "Extensions" / "id" / "1.0_0");
  fs::create_directories(scratch / "moved" / "Extensions");
  fs::create_directory_symlink(scratch / "moved", scratch / "linkedprof");  // a profile reached through a link
  const std::vector<std::string> profiles = {profile.string(), (scratch / "linkedprof").string()};

  // The "." element and the trailing separator are dropped, and the kept path is inside the
  // profile's Extensions folder.
  auto allowed = qz_scanner::confinedExtensionPath((profile / "Extensions" / "id" / "./1.0_0/").string(), profiles);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(*allowed, (profile / "Extensions" / "id" / "1.0_0").string());

  // A profile reached through a link is accepted, and the path is returned with its parent
  // resolved to the link's target.
  auto moved = qz_scanner::confinedExtensionPath((scratch / "linkedprof" / "Extensions" / "x").string(), profiles);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (fs::canonical(scratch / "moved") / "Extensions" / "x").string());

  // Paths are compared element by element, so "ExtensionsX" is not below "Extensions" even though
  // it starts with the same text.
  auto prefixOnly = qz_scanner::confinedExtensionPath((profile / "ExtensionsX" / "id").string(), profiles);
  EXPECT_FALSE(prefixOnly) << "a sibling sharing the name's prefix is not below it";
}

}  // namespace
