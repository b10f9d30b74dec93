// The run context: every test case gets a fresh one, and a replaced context stays usable
// by the tasks a case left running.
#include "qz_scanner/run/run.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Checks that the case starts from a fresh context, then leaves it used: a token, a
// setting, a queued report, a closed queue, stopped file work, started statistics. Two
// cases call it, so in either order the second sees what the first left behind unless
// each case has its own context.
void ExpectFreshThenLeaveItUsed() {
  const run::Context& context = run::Current();
  EXPECT_EQ(context.userToken().Get(), "");
  EXPECT_EQ(context.settings().TempWorkingDir, "");
  EXPECT_EQ(context.settings().Config.TimeoutSec, 0);
  EXPECT_FALSE(context.fileWork().Stopped());
  EXPECT_EQ(context.reportWork().Count(), 0);
  run::ScannerReport report;
  EXPECT_EQ(context.reportQueue().RecvFor(report, 0ns), utils::RecvStatus::kTimeout) << "a report of another case";

  context.userToken().Set("4711");
  run::SettingsAtStart().TempWorkingDir = "/tmp/QZScanner_000000001";
  run::SettingsAtStart().Config.TimeoutSec = 1;
  context.reportQueue().Send(run::ScannerReport{"SCANNER_ERROR", {}});
  context.reportQueue().Close();
  context.fileWork().Stop();
  context.reportWork().Add(1);
  context.stats().Init();
}

TEST(RunContext, EachCaseStartsFreshFirst) { ExpectFreshThenLeaveItUsed(); }
TEST(RunContext, EachCaseStartsFreshSecond) { ExpectFreshThenLeaveItUsed(); }

TEST(RunContext, AReplacedContextIsRestoredAfterwardsAndOutlivesItsCase) {
  const run::Context* outer = &run::Current();
  const run::Context* inner = nullptr;
  {
    run::TestContext replaced;
    inner = &run::Current();
    EXPECT_NE(inner, outer);
    replaced.settings().HomeDir = "/home/case";
    EXPECT_EQ(run::Current().settings().HomeDir, "/home/case");
    EXPECT_EQ(outer->settings().HomeDir, "");
  }
  EXPECT_EQ(&run::Current(), outer);
  // A task the case left running still reaches its context (never destroyed).
  inner->reportQueue().Send(run::ScannerReport{"SCANNER_INIT", {}});
  EXPECT_EQ(inner->settings().HomeDir, "/home/case");
}

TEST(RunContext, BackendURLUsesTheRunsHost) {
  run::SettingsAtStart().BackendHost = "localhost:8443";
  EXPECT_EQ(run::BackendURL("/malware.ScanReports"), "https://localhost:8443/malware.ScanReports");
}

}  // namespace
