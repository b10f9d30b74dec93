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
#include <future>
#include <thread>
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
  const json listed = readJSON(profile / "extensions.json");  // kept: the loop must not walk a temporary
  for (const auto& addon : listed["addons"]) {
    if (addon.value("type", "") != "extension" || builtIn.contains(addon.value("location", ""))) continue;
    recorded[normal(addon.value("path", ""))] = {addon.value("id", ""), addon["defaultLocale"].value("name", ""),
                                                 nullptr, nullptr};
  }
  return recorded;
}

// The error that says an infected extension is too old to be removed: the browsers' files
// are dated 90 days back so that nothing is.
bool OldInstallKept(const json& error) {
  return error.value("Error", "").ends_with("is older than [5184000] secs");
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
  json config(int port) const {
    json c = integration::QuietConfig(port);
    c["user_token_wait_time_sec"] = 30;
    c["chrome"] = {{"scan_dirs",
                    {".config/google-chrome", ".config/microsoft-edge", ".config/BraveSoftware/Brave-Browser",
                     ".config/vivaldi", ".config/chromium", ".config/opera"}},
                   {"max_file_size", 50 << 20}};
    c["firefox"] = {{"scan_dirs", {".mozilla/firefox", ".config/mozilla/firefox"}},
                    {"scan_file_types", {"*.xpi", "*.rdf"}},
                    {"max_file_size", 50 << 20}};
    return c;
  }

  // The scanner on the browsers' home, which it must leave as it is: every item is answered
  // CLEAN (the browsers' files are dated 90 days back: reported infected, never removed) with
  // a QZID of its file name's own, but `fetch` (a file name), answered FETCH. The page hands
  // over the token and reads the results, each with its folder or archive, as the scan ends.
  json scan(const std::string& fetch) {
    const int port = integration::FreeLoopbackPort();
    json c = config(port);
    json rules = json::array();
    for (const auto& [folder, name] : built_["chromium"]["unpacked"].items()) {
      rules.push_back({{"file_name", fs::path(folder).filename().string()}, {"action", "CLEAN"}, {"qzid", 100 + rules.size()}});
    }
    rules.push_back({{"file_name", fetch}, {"action", "FETCH"}, {"qzid", 71}});
    rules.push_back({{"action", "CLEAN"}, {"qzid", 72}});
    EXPECT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(c).withVerdicts(
        {{"rules", rules}, {"sessions", {{"4711", integration::QuietSession()}}}})));
    integration::ScannerRunOptions o;
    o.home = browserHome();
    auto scanner = std::async(std::launch::async, [this, o] { return runScanner(o); });
    const integration::PageClient page = integration::LocalPage(port);
    EXPECT_TRUE(waitUntilServing(page, scanner));
    EXPECT_TRUE(page.Get("/token?token=4711"));
    for (int i = 0; i < 600 && pageResults_.is_null(); ++i) {
      if (auto st = page.Get("/status")) {
        json answer = json::parse(st->body, nullptr, false);
        if (answer.is_object() && answer["ScannerStatus"] == "SCANNER_STATUS_COMPLETE") pageResults_ = answer["Results"];
      }
      if (pageResults_.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // No /complete: the completed status released the scanner already.
    run_ = scanner.get();
    EXPECT_EQ(run_.exitStatus, 0) << run_.out << run_.err;
    EXPECT_TRUE(pageResults_.is_array()) << "the page never saw the scan complete";
    return backend_.dumpJSON();
  }

  // The extensions of `type` the scanner classified, by folder or archive: the page's results
  // give the folder, the name and the QZID; the backend's reports of that QZID and folder name
  // give the id and the permissions. A folder shown twice is a failure.
  ByFolder Reported(const json& dump, const std::string& type) const {
    std::map<std::pair<int64_t, std::string>, Extension> byAnswer;  // (QZID, file name) -> from the reports
    for (const auto& r : dump["reports"]) {
      if (r["report_type"] != "SCANNER_DATA" || !r["data"].is_object()) continue;
      const json& d = r["data"];
      if (d.value("EventType", "") != "DISCOVERED" || d.value("ResultType", "") != type) continue;
      Extension e{d.value("Id", ""), d.value("Name", ""), nullptr, nullptr};
      if (type == "CHROME_EXT" && d["Info"].is_object()) {
        e.permissions = Texts(d["Info"]["Permissions"]);
        e.hostPermissions = Texts(d["Info"]["HostPermissions"]);
      }
      int64_t qzid = 0;
      if (r["answer"].is_object() && r["answer"]["qzid"].is_string()) qzid = std::stoll(r["answer"]["qzid"].get<std::string>());
      byAnswer[{qzid, d.value("FileName", "")}] = e;
    }
    ByFolder reported;
    if (!pageResults_.is_array()) return reported;
    for (const auto& row : pageResults_) {
      if (row.value("Type", "") != type) continue;
      const std::string folder = normal(row.value("FilePath", ""));
      EXPECT_FALSE(reported.contains(folder)) << folder << " was shown twice";
      auto it = byAnswer.find({row.value("QZID", int64_t{0}), fs::path(folder).filename().string()});
      Extension e = it != byAnswer.end() ? it->second : Extension{"(no report)", "", nullptr, nullptr};
      EXPECT_EQ(row.value("Name", ""), e.name) << folder;
      reported[folder] = e;
    }
    return reported;
  }

  json built_;
  json pageResults_;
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
  // Every folder is classified: one report each.
  std::map<std::string, int> recordedPerId, reportedPerId;
  for (const auto& [folder, e] : recorded) ++recordedPerId[e.id];
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_DATA" && r["data"].is_object() && r["data"].value("EventType", "") == "DISCOVERED" &&
        r["data"].value("ResultType", "") == "CHROME_EXT" && recordedPerId.contains(r["data"].value("Id", ""))) {
      ++reportedPerId[r["data"].value("Id", "")];
    }
  }
  EXPECT_EQ(reportedPerId, recordedPerId);
  // And each is shown with its folder. The same packed extension in two profiles is one
  // archive, byte for byte (Chromium unpacks the same CRX with the same times), so one result:
  // the page shows one of its folders.
  for (const auto& [folder, e] : recorded) {
    auto it = reported.find(folder);
    if (it == reported.end()) {
      bool twin = false;
      for (const auto& [other, o] : reported) twin |= other != folder && recorded.contains(other) && o == e;
      EXPECT_TRUE(twin) << "not found: " << e << " in " << folder;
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
    if (r["report_type"] == "SCANNER_ERROR" && !OldInstallKept(r["data"])) {
      ADD_FAILURE() << "error report: " << r["data"].dump();
    }
  }
}

TEST_F(RealProfilesTest, EveryFirefoxAddOnIsFoundWithItsIdNameAndArchive) {
  json dump = scan("none");
  const fs::path profile = browserHome() / ".config" / "mozilla" / "firefox" / "qz.default";
  ByFolder recorded = RecordedByFirefox(profile);
  // The two side-loaded add-ons and the one installed for the user, all three active.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(Reported(dump, "FIREFOX_EXT"), recorded);
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_ERROR" && !OldInstallKept(r["data"])) {
      ADD_FAILURE() << "error report: " << r["data"].dump();
    }
  }
}

// A FETCH of a WebExtension uploads the add-on's own archive, as Firefox keeps it.
TEST_F(RealProfilesTest, AFetchOfAWebExtensionUploadsItsArchive) {
  json dump = scan("sorter@tests.example.xpi");
  const fs::path xpi = browserHome() / ".config" / "mozilla" / "firefox" / "qz.default" / "extensions" /
                       "sorter@tests.example.xpi";
  int discovered = 0;
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] != "SCANNER_DATA" || !r["data"].is_object()) continue;
    const json& d = r["data"];
    if (d.value("EventType", "") != "DISCOVERED" || d.value("FileName", "") != "sorter@tests.example.xpi") continue;
    ++discovered;
    EXPECT_EQ(d.value("ResultType", ""), "FIREFOX_EXT");
    EXPECT_EQ(d.value("Id", ""), "sorter@tests.example");
    EXPECT_EQ(d.value("Name", ""), "Localised Tab Sorter");
    EXPECT_EQ(d["Hashes"].value("MD5", ""), utils::GetFileHashes(xpi.string()).MD5) << d.dump();
  }
  EXPECT_EQ(discovered, 1);
  ASSERT_EQ(dump["samples"].size(), 1u);
  EXPECT_EQ(dump["samples"][0]["file_name"], "71.xpi");
  EXPECT_EQ(dump["samples"][0]["content_md5"], utils::GetFileHashes(xpi.string()).MD5);
}

// The scanner leaves the browsers' files as they were: every item is answered CLEAN, and an
// install dated 90 days back is reported, not removed.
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
