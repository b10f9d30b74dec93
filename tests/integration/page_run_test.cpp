// A run driven by a page of the test's own: the page hands over the token, polls the status
// until the scan is complete, and ends the conversation; the scanner's last answers reach
// the page before the process ends.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "qz_scanner/http/http_client.h"
#include "tests/integration/run_fixture.h"

namespace integration {
namespace {

using namespace std::chrono_literals;

TEST_F(ScannerRunTest, CompleteStatusAndCompleteAnswerReachThePageBeforeTheProcessEnds) {
  const int port = FreeLoopbackPort();
  nlohmann::json config = QuietConfig(port);
  config["user_token_wait_time_sec"] = 30;
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"sessions", {{"777", QuietSession()}}}})));

  auto scanner = std::async(std::launch::async, [this] { return runScanner(); });
  const PageClient page = LocalPage(port);
  auto call = [&page](const std::string& path) { return page.Get(path); };
  ASSERT_TRUE(waitUntilServing(page, scanner));
  auto token = call("/token?token=777");
  ASSERT_TRUE(token) << token.error().message();

  // The page polls until it reads the completion; a poll the scanner leaves unanswered
  // means the page never learns that the scan ended.
  std::string lastError;
  bool complete = false;
  for (int i = 0; i < 300 && !complete; ++i) {
    auto status = call("/status");
    if (!status) {
      lastError = status.error().message();
      break;
    }
    complete = status->body.find("SCANNER_STATUS_COMPLETE") != std::string::npos;
    if (!complete) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(complete) << "the page never saw the completion: " << lastError;

  // The page takes a moment to show the result, then ends the conversation.
  std::this_thread::sleep_for(100ms);
  auto done = call("/complete");
  ASSERT_TRUE(done) << "/complete was not answered: " << done.error().message();
  EXPECT_EQ(done->body, R"({"Status":"OK"})");

  ScannerRun run = scanner.get();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(leftoverWorkDirs().empty());
}

}  // namespace
}  // namespace integration
