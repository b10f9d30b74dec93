#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/qz_scanner/report_queue.h"
#include "qz_scanner/api/api.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/controller.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/json.h"

namespace qz_scanner {
namespace {

using std::chrono::steady_clock;

enum class Op { kNone, kStart, kComplete, kCleanup };

// A scanner that counts the calls of each phase and, for one operation, blocks until the
// test releases it: a body that never returns within the phase.
class FakeScanner : public MalwareScannerIface {
 public:
  FakeScanner(std::string type, Op hangIn, std::shared_future<void> release)
      : type_(std::move(type)), hangIn_(hangIn), release_(std::move(release)) {}

  void startScan() override { enter(Op::kStart, started); }
  void waitForScanComplete() override { enter(Op::kComplete, completed); }
  void doCleanup() override { enter(Op::kCleanup, cleaned); }
  std::vector<api::DOMReport> getDOMReports() override { return {}; }
  ScannerType getScannerType() const override { return ScannerType(type_); }
  utils::AnyValue getStats() override { return ScannerStats{}; }
  base::Status init() override { return {}; }
  void setTempDirectory(const std::string&) override {}
  void shutdown() override {}
  void verifyCleanup() override {}

  std::atomic<int> started{0}, completed{0}, cleaned{0};

 private:
  void enter(Op op, std::atomic<int>& count) {
    ++count;
    if (op == hangIn_) release_.wait();
  }
  std::string type_;
  Op hangIn_;
  std::shared_future<void> release_;
};

class CoordinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run::SettingsAtStart().Config.TimeoutSec = 1;
    (void)TakeQueuedErrors();
  }
  // Lets the hanging bodies end, so that no task outlives the test binary by much.
  void TearDown() override { release_.set_value(); }

  std::vector<std::shared_ptr<FakeScanner>> Install(ScannerController& controller, Op hangIn) {
    std::shared_future<void> gate = release_.get_future().share();
    scanners_ = {std::make_shared<FakeScanner>("FIREFOX_EXT", Op::kNone, gate),
                 std::make_shared<FakeScanner>("RECENT_DOWNLOADS", hangIn, gate),
                 std::make_shared<FakeScanner>("CHROME_EXT", Op::kNone, gate)};
    controller.setScannersForTesting({scanners_.begin(), scanners_.end()});
    return scanners_;
  }

  std::promise<void> release_;
  std::vector<std::shared_ptr<FakeScanner>> scanners_;
};

double SecondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Each phase waits its full limit for a body that never returns, then gives its own error;
// the other scanners' bodies ran.
TEST_F(CoordinationTest, EachPhaseWaitsItsLimitForABodyThatNeverReturns) {
  struct Case {
    const char* what;
    Op hang;
    std::string expected;  // the phase's error, or the queued report for the clean-up
  };
  const Case cases[] = {
      {"startScanning", Op::kStart, "Timeout while starting the scanners!"},
      {"completeScanning", Op::kComplete, "Scanning timed out!"},
      {"Cleanup", Op::kCleanup, R"({"Error":"Cleanup timedout"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    release_ = std::promise<void>();
    ScannerController controller;
    auto scanners = Install(controller, c.hang);
    auto start = steady_clock::now();
    std::string got;
    if (c.hang == Op::kStart) {
      auto st = controller.startScanning();
      got = st ? "success" : st.error().message();
    } else if (c.hang == Op::kComplete) {
      auto st = controller.completeScanning();
      got = st ? "success" : st.error().message();
    } else {
      controller.Cleanup();
      auto errors = TakeQueuedErrors();
      got = errors.empty() ? "nothing reported" : errors.front();
    }
    const double waited = SecondsSince(start);
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 10.0);
    // The hanging body is still inside its call; the others have been through theirs.
    for (const auto& s : scanners) {
      int calls = c.hang == Op::kStart ? s->started.load() : c.hang == Op::kComplete ? s->completed.load() : s->cleaned.load();
      EXPECT_EQ(calls, 1);
    }
    release_.set_value();
  }
  release_ = std::promise<void>();
}

// After "Timeout while starting the scanners!" the run goes on: the status is an error, the
// completion phase is skipped, and the clean-up still runs every scanner's removal.
TEST_F(CoordinationTest, RunGoesOnAfterTheStartTimesOut) {
  ScannerController controller;
  auto scanners = Install(controller, Op::kStart);
  controller.Scan();
  EXPECT_EQ(controller.status(), SCANNER_STATUS_ERROR);
  EXPECT_EQ(TakeQueuedErrors(), std::vector<std::string>{R"({"Error":"Timeout while starting the scanners!"})"});

  auto start = steady_clock::now();
  controller.Cleanup();
  EXPECT_LT(SecondsSince(start), 0.9) << "the clean-up waited for the starting task";
  EXPECT_EQ(controller.status(), SCANNER_STATUS_ERROR) << "the clean-up leaves an error as it is";
  EXPECT_TRUE(TakeQueuedErrors().empty());
  for (const auto& s : scanners) {
    EXPECT_EQ(s->started.load(), 1);
    EXPECT_EQ(s->completed.load(), 0);
    EXPECT_EQ(s->cleaned.load(), 1);
  }
}

// A TimeoutSec too large for a duration in nanoseconds is the longest wait there is, not a
// wrapped one: the phase waits for a body that returns after a second.
TEST_F(CoordinationTest, OversizedTimeoutWaitsForTheBodyInsteadOfWrapping) {
  const int64_t cases[] = {
      9223372037,                          // seconds whose nanoseconds just pass the 64-bit range
      18446744074,                         // wraps round to a third of a second
      std::numeric_limits<int64_t>::max(),
  };
  for (int64_t timeoutSec : cases) {
    SCOPED_TRACE(timeoutSec);
    run::SettingsAtStart().Config.TimeoutSec = timeoutSec;
    release_ = std::promise<void>();
    ScannerController controller;
    Install(controller, Op::kStart);
    std::thread releaser([this] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      release_.set_value();
    });
    auto start = steady_clock::now();
    auto st = controller.startScanning();
    const double waited = SecondsSince(start);
    releaser.join();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_GE(waited, 0.95);
  }
  release_ = std::promise<void>();
}

TEST_F(CoordinationTest, PhasesSucceedWhenEveryBodyReturns) {
  ScannerController controller;
  auto scanners = Install(controller, Op::kNone);
  controller.Scan();
  EXPECT_EQ(controller.status(), SCANNER_STATUS_SCANNING) << "complete only once the removals are done";
  controller.Cleanup();
  EXPECT_EQ(controller.status(), SCANNER_STATUS_COMPLETE);
  EXPECT_TRUE(TakeQueuedErrors().empty());
  for (const auto& s : scanners) {
    EXPECT_EQ(s->started.load(), 1);
    EXPECT_EQ(s->completed.load(), 1);
    EXPECT_EQ(s->cleaned.load(), 1);
  }
}

}  // namespace
}  // namespace qz_scanner
