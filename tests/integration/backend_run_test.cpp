// The scanner binary against the development backend over real TLS on loopback: what a
// run posts, and how it copes with a failing or silent backend.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/integration/run_fixture.h"

namespace integration {
namespace {

using nlohmann::json;

TEST_F(ScannerRunTest, NormalRunPostsInitStatsCompleteWithTheSevenValues) {
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup()
                               .withConfig(QuietConfig(FreeLoopbackPort()))
                               .withVerdicts({{"sessions", {{"4711", QuietSession()}}}})));
  // The user token rides in the program's file name.
  ScannerRun run = runScannerAs("qz_scanner_T4711T_");
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(leftoverWorkDirs().empty());

  json dump = backend_.dumpJSON();
  std::vector<std::string> types;
  for (const auto& r : dump["reports"]) {
    types.push_back(r["report_type"]);
    EXPECT_EQ(r["form_keys"], json({"access_token", "format", "mid", "report_data", "report_type", "user_token",
                                    "version"}));
    EXPECT_TRUE(r["access_token_ok"].get<bool>());
    EXPECT_EQ(r["version"], "1.1");
    EXPECT_EQ(r["format"], "json");
    EXPECT_EQ(r["user_token"], "4711");
    EXPECT_EQ(r["mid"].get<std::string>().size(), 40u);
  }
  // Statistics are posted directly, so they may overtake the queued SCANNER_INIT.
  std::vector<std::string> sorted = types;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"SCANNER_COMPLETE", "SCANNER_INIT", "SCANNER_STATS"}));
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "SCANNER_COMPLETE");
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_INIT" || r["report_type"] == "SCANNER_COMPLETE") {
      EXPECT_EQ(r["report_data"], "null");
    }
  }
}

TEST_F(ScannerRunTest, ConfigurationAnswered500LeavesOnlyTheStatistics) {
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup()
                               .withConfig(QuietConfig(FreeLoopbackPort()))
                               .withVerdicts({{"faults", {{"config_status", 500}}}})));
  ScannerRun run = runScanner();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(reportTypes(), std::vector<std::string>{"SCANNER_STATS"});
  EXPECT_TRUE(leftoverWorkDirs().empty());
}

TEST_F(ScannerRunTest, ReportAnswered500OnceIsPostedTwice) {
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup()
                               .withConfig(QuietConfig(FreeLoopbackPort()))
                               .withVerdicts({{"faults", {{"report_status_once", 500}}},
                                              {"sessions", {{"4711", QuietSession()}}}})));
  ScannerRun run = runScannerAs("qz_scanner_T4711T_");
  EXPECT_EQ(run.exitStatus, 0);
  json dump = backend_.dumpJSON();
  ASSERT_FALSE(dump["reports"].empty());
  // The first report post was answered 500 and tried again at once with the same report.
  // The statistics are posted directly by another task, so they may land in between.
  const json& first = dump["reports"][0];
  EXPECT_EQ(first["status"], 500);
  ASSERT_GE(dump["reports"].size(), 2u);
  const json* retry = nullptr;
  for (size_t i = 1; i < dump["reports"].size() && retry == nullptr; ++i) {
    if (dump["reports"][i]["report_type"] == first["report_type"]) retry = &dump["reports"][i];
  }
  ASSERT_NE(retry, nullptr) << dump["reports"].dump();
  EXPECT_EQ((*retry)["report_data"], first["report_data"]);
  EXPECT_EQ((*retry)["status"], 200);
  EXPECT_EQ(dump["reports"].size(), 4u);
}

// The stall limit is the build's (30 s as delivered); test trees shorten it with
// QZ_TEST_STALL_LIMIT_SEC, so that this test need not wait three times 30 seconds.
TEST_F(ScannerRunTest, SilentBackendDoesNotHoldTheRun) {
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup()
                               .withConfig(QuietConfig(FreeLoopbackPort()))
                               .withVerdicts({{"faults", {{"hang", true}}}})));
  const auto stall = std::chrono::seconds(build_settings::kBackendStallLimitSec);
  ScannerRunOptions o;
  o.limit = 3 * stall + std::chrono::seconds(120);
  ScannerRun run = runScanner(o);
  ASSERT_FALSE(run.timedOut) << "the run was still going after " << o.limit.count() << " s";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out + run.err, "");
  // The configuration request and the two statistics attempts each give up after the
  // stall limit, one after the other; nothing else waits.
  EXPECT_GE(run.elapsed, 3 * stall);
  EXPECT_LT(run.elapsed, 3 * stall + std::chrono::seconds(30));
  EXPECT_TRUE(leftoverWorkDirs().empty());
  // Each of the three requests reached the backend and was held there.
  const json requests = backend_.dumpJSON()["requests"];
  int held = 0;
  for (const auto& r : requests) held += r["status"] == 0 ? 1 : 0;
  EXPECT_EQ(held, 3) << requests.dump();
}

}  // namespace
}  // namespace integration
