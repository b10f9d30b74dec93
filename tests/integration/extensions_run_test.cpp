// The extension scanners end to end: a "CLEAN" verdict for a young Chrome extension
// removes exactly its version directory (and is counted as cleaned), and a "FETCH" uploads the gzip of the
// extension's ZIP archive, byte for byte what the file utilities write.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "qz_scanner/http/http_client.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/gzip_writer.h"
#include "qz_scanner/utils/zip_writer.h"
#include "tests/integration/run_fixture.h"

namespace integration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST_F(ScannerRunTest, ChromeCleanRemovesTheVersionDirAndFetchUploadsTheArchive) {
  const fs::path profile = home() / "chrome" / "Default";
  const fs::path cleanDir = profile / "Extensions" / "cleanid" / "1.0_0";
  const fs::path fetchDir = profile / "Extensions" / "fetchid" / "4.2_0";
  writeFile(cleanDir / "manifest.json", R"({"name":"Bad"})");
  writeFile(cleanDir / "js" / "a.js", "evil();");
  writeFile(profile / "Extensions" / "cleanid" / "0.9_0" / "manifest.json", "{}");  // another version stays
  writeFile(fetchDir / "manifest.json", R"({"name":"Sample"})");
  writeFile(fetchDir / "b" / "c.js", std::string(5000, 'c'));
  json prefs = {{"extensions",
                 {{"settings",
                   {{"cleanid", {{"path", "cleanid/1.0_0"}, {"manifest", {{"name", "Bad"}}}}},
                    {"fetchid", {{"path", "fetchid/4.2_0"}, {"manifest", {{"name", "Sample"}}}}}}}}}};
  writeFile(profile / "Preferences", prefs.dump());

  json config = QuietConfig(FreeLoopbackPort());
  config["chrome"] = {{"scan_dirs", {"chrome/Default"}}, {"max_file_size", 1 << 20}};
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"rules",
        {{{"file_name", "1.0_0"}, {"action", "CLEAN"}, {"qzid", 11}},
         {{"file_name", "4.2_0"}, {"action", "FETCH"}, {"qzid", 12}}}},
       {"sessions", {{"4711", QuietSession()}}}})));

  // The archive (of the extension's id directory, all versions) and its gzip as the file
  // utilities write them, made before the run.
  const fs::path expectZip = root_ / "expect.zip", expectGz = root_ / "expect.gz";
  ASSERT_TRUE(utils::ZipArchiveDirectory(fetchDir.parent_path().string(), expectZip.string()));
  ASSERT_TRUE(utils::CompressFileGzip(expectZip.string(), expectGz.string()));

  ScannerRun run = runScannerAs("qz_scanner_T4711T_");
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out + run.err, "");

  EXPECT_FALSE(fs::exists(cleanDir));
  EXPECT_TRUE(fs::exists(profile / "Extensions" / "cleanid" / "0.9_0" / "manifest.json"));
  EXPECT_TRUE(fs::exists(fetchDir / "manifest.json"));

  json dump = backend_.dumpJSON();
  int cleanupSuccess = 0;
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] != "SCANNER_DATA" || !r["data"].is_object()) continue;
    if (r["data"]["EventType"] == "CLEANUP_SUCCESS") {
      ++cleanupSuccess;
      EXPECT_EQ(r["data"]["FileName"], "1.0_0");
      EXPECT_EQ(r["data"]["QZID"], 11);
      EXPECT_EQ(r["data"]["Info"]["ExtId"], "cleanid");
    }
  }
  EXPECT_EQ(cleanupSuccess, 1);
  // The removed extension counts as cleaned; the fetched one was never stored.
  int stats = 0;
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] != "SCANNER_STATS") continue;
    ++stats;
    EXPECT_EQ(r["data"]["ScannerStats"]["CHROME_EXT"], json({{"TotalFound", 1}, {"Cleaned", 1}}));
  }
  EXPECT_EQ(stats, 1);

  ASSERT_EQ(dump["samples"].size(), 1u);
  const json& sample = dump["samples"][0];
  EXPECT_EQ(sample["file_name"], "12.zip");
  EXPECT_EQ(sample["md5"], utils::GetFileHashes(expectGz.string()).MD5) << "the gzip differs from the expected bytes";
  EXPECT_EQ(sample["content_md5"], utils::GetFileHashes(expectZip.string()).MD5);
}

// The page's view: a removed extension is "CLEANED" in the complete status, the statistics
// count it as cleaned, and a page that stops polling once it has seen the scan complete
// releases the scanner exactly once (no "Panic" report).
TEST_F(ScannerRunTest, PageSeesARemovedExtensionCleanedAndReleasesOnce) {
  const fs::path profile = home() / "chrome" / "Default";
  const fs::path cleanDir = profile / "Extensions" / "cleanid" / "1.0_0";
  writeFile(cleanDir / "manifest.json", R"({"name":"Bad"})");
  json prefs = {{"extensions", {{"settings", {{"cleanid", {{"path", "cleanid/1.0_0"}, {"manifest", {{"name", "Bad"}}}}}}}}}};
  writeFile(profile / "Preferences", prefs.dump());

  const int port = FreeLoopbackPort();
  json config = QuietConfig(port);
  config["user_token_wait_time_sec"] = 30;
  config["chrome"] = {{"scan_dirs", {"chrome/Default"}}, {"max_file_size", 1 << 20}};
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"rules", {{{"file_name", "1.0_0"}, {"action", "CLEAN"}, {"qzid", 11}}}},
       {"sessions", {{"4711", QuietSession()}}}})));

  auto scanner = std::async(std::launch::async, [this] { return runScanner(); });
  const PageClient page = LocalPage(port);
  auto call = [&page](const std::string& path) { return page.Get(path); };
  ASSERT_TRUE(waitUntilServing(page, scanner));
  ASSERT_TRUE(call("/token?token=4711"));
  json complete;
  for (int i = 0; i < 600 && complete.is_null(); ++i) {
    auto st = call("/status");
    if (st) {
      json answer = json::parse(st->body, nullptr, false);
      if (answer.is_object() && answer["ScannerStatus"] == "SCANNER_STATUS_COMPLETE") complete = answer;
    }
    if (complete.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ScannerRun run = scanner.get();
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_TRUE(complete.is_object()) << "the page never saw the scan complete";
  ASSERT_EQ(complete["Results"].size(), 1u) << complete.dump();
  EXPECT_EQ(complete["Results"][0]["Name"], "Bad");
  EXPECT_EQ(complete["Results"][0]["InfectionStatus"], "CLEANED");
  EXPECT_FALSE(fs::exists(cleanDir));

  int stats = 0;
  const json dump = backend_.dumpJSON();
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_ERROR") ADD_FAILURE() << "error report: " << r["data"].dump();
    if (r["report_type"] != "SCANNER_STATS") continue;
    ++stats;
    EXPECT_EQ(r["data"]["ScannerStats"]["CHROME_EXT"], json({{"TotalFound", 1}, {"Cleaned", 1}}));
    EXPECT_EQ(r["data"]["UserTokenSource"], "local_server");
  }
  EXPECT_EQ(stats, 1) << reportTypes().size() << " reports: " << json(reportTypes()).dump();
}

}  // namespace
}  // namespace integration
