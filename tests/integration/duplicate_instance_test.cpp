// A second instance started while one is running finds it through "/identify", sends
// exactly its two reports under the running instance's user token, and quits.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "qz_scanner/http/http_client.h"
#include "tests/integration/run_fixture.h"

namespace integration {
namespace {

using nlohmann::json;

TEST_F(ScannerRunTest, SecondInstanceReportsUnderTheRunningInstancesToken) {
  const int port = FreeLoopbackPort();
  json config = QuietConfig(port);
  config["user_token_wait_time_sec"] = 30;
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"sessions", {{"555", QuietSession()}}}})));

  // The first instance waits for the page; the test plays the page.
  auto first = std::async(std::launch::async, [this] { return runScanner(); });
  const PageClient page = LocalPage(port);
  auto call = [&page](const std::string& path) { return page.Get(path); };
  ASSERT_TRUE(waitUntilServing(page, first));
  auto token = call("/token?token=555");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->body, R"({"Status":"OK"})");
  // Once the first instance holds the token, /identify answers it.
  for (int i = 0; i < 100; ++i) {
    auto id = call("/identify");
    if (id && id->body.find("\"SessionID\":\"555\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  ScannerRun second = runScanner();
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out + second.err, "");

  // Release the first instance: a status poll that finds the scan complete.
  for (int i = 0; i < 300; ++i) {
    auto st = call("/status");
    if (st && st->body.find("SCANNER_STATUS_COMPLETE") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ScannerRun firstRun = first.get();
  EXPECT_EQ(firstRun.exitStatus, 0);

  json dump = backend_.dumpJSON();
  std::vector<json> fromSecond;
  for (const auto& r : dump["reports"]) {
    if (r["report_type"] == "SCANNER_ERROR" &&
        r["data"]["Error"] == "Another instance is running. Quitting the current instance") {
      fromSecond.push_back(r);
    }
  }
  ASSERT_EQ(fromSecond.size(), 1u);
  EXPECT_EQ(fromSecond[0]["user_token"], "555");
  // The second instance posts no statistics: one SCANNER_STATS (the first instance's) and
  // two SCANNER_COMPLETE in all, both under the running instance's token.
  int stats = 0, complete = 0;
  for (const auto& r : dump["reports"]) {
    stats += r["report_type"] == "SCANNER_STATS";
    if (r["report_type"] == "SCANNER_COMPLETE") {
      ++complete;
      EXPECT_EQ(r["user_token"], "555");
    }
  }
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(complete, 2);
}

}  // namespace
}  // namespace integration
