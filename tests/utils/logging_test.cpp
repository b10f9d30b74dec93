/*
 * Checks the log line layout and the logging switch. The Logging fixture installs a test sink that
 * collects each finished line into `lines` and removes it in TearDown, so each test reads only the
 * lines it wrote. Tests without the fixture run only in builds where logging is off, and check
 * that clearing the sink leaves utils::logEnabled false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qz_build_settings.h"
#include "qz_scanner/utils/utils_debug.h"

namespace {

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetLogSinkForTesting([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { utils::SetLogSinkForTesting(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(Logging, LineIsTimeFileLineAndJoinedValues) {
  // `here` is the number of the LogMsg line, which the regex captures, so the logged location is
  // the caller's line. Values are joined with no separator ("in " then 3 then "seconds" gives "in
  // 3seconds"), and only the file's base name appears.
  int here = __LINE__ + 1;
  utils::LogMsg("Download completed in ", 3, "seconds");
  ASSERT_EQ(lines.size(), 1u);
  std::regex layout(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} logging_test\.cpp:(\d+): Download completed in 3seconds\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), here);
}

TEST_F(Logging, NewlineRules) {
  // With no values the line ends in ": " and a newline; a message that already ends in a newline
  // gets no second one.
  utils::LogWarn();
  utils::LogError("ends with newline\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(": \n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": ends with newline\n")) << lines[1];
}

TEST_F(Logging, PlainTextVerbatimOtherValuesPrinted) {
  std::string s = "a \"quoted\" text";
  // Text values go in as they are, without quotes, and a bool prints as true.
  utils::LogMsg(s, " ", std::string_view("view"), " ", true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": a \"quoted\" text view true\n")) << lines[0];
}

TEST_F(Logging, CallerLocationNamesTheCallingLine) {
  int here = __LINE__ + 1;
  std::string loc = utils::GetCallerFileLineString();
  EXPECT_EQ(loc, "logging_test.cpp:" + std::to_string(here));
}

TEST(LoggingOff, WritesNothing) {
  if (build_settings::kLoggingEnabled) GTEST_SKIP() << "this build logs to standard error";
  ASSERT_FALSE(utils::logEnabled.load());
  testing::internal::CaptureStderr();
  utils::LogMsg("nothing ", 1);
  utils::LogWarn("nothing");
  utils::LogError("nothing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A test turns the switch while another task logs: the task reads it without the sink's
// lock. The tsan stage runs this under ThreadSanitizer, which reports the read as a data
// race unless the switch is an atomic.
TEST(LoggingSwitch, TurnsWhileAnotherTaskLogs) {
  if (build_settings::kLoggingEnabled) GTEST_SKIP() << "this build logs to standard error";
  std::atomic<int> seen{0};
  std::atomic<bool> stop{false};
  auto count = [&seen](std::string_view) { seen.fetch_add(1); };
  std::thread logger([&stop] {
    while (!stop.load()) utils::LogMsg("tick");
  });
  // Each flip of the sink races with the logger thread's reads of the switch.
  for (int i = 0; i < 200; ++i) {
    utils::SetLogSinkForTesting(count);
    utils::SetLogSinkForTesting(nullptr);
  }
  // The last sink stays in place until a line reaches it, so the test hangs if the other thread
  // never sees the switch turn on.
  utils::SetLogSinkForTesting(count);
  while (seen.load() == 0) std::this_thread::yield();
  stop.store(true);
  // Joined before the sink is cleared, so `count` is not called after the wait ends.
  logger.join();
  utils::SetLogSinkForTesting(nullptr);
  EXPECT_FALSE(utils::logEnabled.load());
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
