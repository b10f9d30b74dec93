// The controller's shutdown after a scanner phase timed out, with the discovery left
// running in the background.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "qz_scanner/config/backend.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/controller.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/work_files.h"

namespace qz_scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A discovery that outlives its phase: it keeps making temporary files in its directory,
// one every millisecond, for `runFor`, the way a walk over many downloads keeps copying.
class FileMakingScanner : public MalwareScannerBase {
 public:
  explicit FileMakingScanner(Clock::duration runFor)
      : MalwareScannerBase(ScannerType(api::RECENT_DOWNLOADS), config::ScannerConfigBase{}), runFor_(runFor) {}

  void startScan() override {
    const auto until = Clock::now() + runFor_;
    while (Clock::now() < until) {
      if (utils::CreateTempFileWithExt(run::Current().fileWork(), getTempDirectory(), ".exe")) ++made;
      std::this_thread::sleep_for(1ms);
    }
    ended.set_value();
  }

  std::atomic<int> made{0};
  std::promise<void> ended;

 private:
  Clock::duration runFor_;
};

TEST(ShutdownAfterTimeOut, NoNewFileWorkAfterThePhaseTimesOutAndTheWorkingDirectoryIsGone) {
  run::SettingsAtStart().BackendHost = "localhost:1";  // the statistics post fails at once
  auto workDir = utils::CreateTempWorkingDir("", "QZScanner_");
  ASSERT_TRUE(workDir) << workDir.error().message();
  run::SettingsAtStart().TempWorkingDir = *workDir;
  run::SettingsAtStart().Config.TimeoutSec = 1;

  auto scanner = std::make_shared<FileMakingScanner>(4s);
  auto ended = scanner->ended.get_future();
  scanner->setTempDirectory(run::SettingsAtStart().TempWorkingDir);
  ASSERT_TRUE(scanner->init());
  ScannerController controller;
  controller.setScannersForTesting({scanner});

  controller.Scan();  // the start phase times out after one second
  EXPECT_EQ(controller.status(), SCANNER_STATUS_ERROR);
  EXPECT_GT(scanner->made.load(), 0) << "the discovery made no file before the time-out";
  const int atTimeOut = scanner->made.load();
  std::this_thread::sleep_for(300ms);
  // One file may have been under way when the phase gave up; nothing after it.
  EXPECT_LE(scanner->made.load(), atTimeOut + 1) << "the discovery went on making files after its phase timed out";

  controller.Shutdown();
  EXPECT_FALSE(fs::exists(run::SettingsAtStart().TempWorkingDir)) << "the working directory outlived the shutdown";

  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(run::SettingsAtStart().TempWorkingDir)) << "the discovery brought the working directory back";
  std::error_code ec;
  fs::remove_all(*workDir, ec);
}

}  // namespace
}  // namespace qz_scanner
