// A run driven by a page of the test's own: the page hands over the token, polls the status
// until the scan is complete, and ends the conversation; the scanner's last answers reach
// the page before the process ends.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "qz_scanner/platform/http_client.h"
#include "tests/integration/run_fixture.h"

namespace integration {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ScannerRunTest, CompleteStatusAndCompleteAnswerReachThePageBeforeTheProcessEnds) {
  const int port = FreeLoopbackPort();
  nlohmann::json config = QuietConfig(port);
  config["user_token_wait_time_sec"] = 30;
  ASSERT_TRUE(startBackend(devbackend_test::DevBackendSetup().withConfig(config).withVerdicts(
      {{"sessions", {{"777", QuietSession()}}}})));

  auto scanner = std::async(std::launch::async, [this] { return runScanner(); });
  const std::string roots = readFile(BuildDir() / "dev" / "ca.crt");
  platform::HttpOptions options;
  options.caRootsPEM = roots;
  options.totalTimeout = 10s;
  auto call = [&](const std::string& path) {
    platform::HttpRequest req;
    req.url = "https://" + std::string(build_settings::kLoopbackHost) + ":" + std::to_string(port) + path;
    req.description = "GET " + path;
    return platform::Do(req, options);
  };

  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = call("/identify").has_value();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the scanner never served /identify";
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
