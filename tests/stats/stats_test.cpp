// The run statistics report: its figures, its start values and its JSON layout.
#include "qz_scanner/stats/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "qz_scanner/utils/json.h"
#include "tests/utils/memory_registry.h"

using namespace std::chrono_literals;
using sysinfo_test::MemoryRegistry;

namespace {

// Passed to GetReport as the Mid; the expected JSON strings splice it in verbatim.
constexpr const char* kMid = "0123456789abcdef0123456789abcdef01234567";

// A scanner's statistics object as the scanners report theirs.
struct FakeScannerStats {
  int64_t Found = 0;
  int64_t Infected = 0;

  static constexpr std::string_view kTypeName = "stats_test.FakeScannerStats";
  // The fields listed here become the keys of a scanner's JSON object in this order, so
  // FakeScannerStats{3, 0} is written as {"Found":3,"Infected":0}.
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Found", &FakeScannerStats::Found), utils::Field("Infected", &FakeScannerStats::Infected));
};

// gtest builds a new fixture for every TEST_F, so each case starts with an untouched Statistics
// and an empty registry.
class StatsTest : public ::testing::Test {
 protected:

  // The report as JSON with TotalMem's figure replaced by "N" (it depends on the run).
  std::string reportJSON(MemoryRegistry& registry) {
    auto json = utils::ToJSON(stats_.GetReport(kMid, registry));
    EXPECT_TRUE(json) << json.error().message();
    constexpr std::string_view kHead = "{\"TotalMem\":";
    // Without the expected head there is nothing to mask; the empty result then also fails the
    // caller's equality check.
    if (!json || !json->starts_with(kHead)) {
      ADD_FAILURE() << json.value_or("");
      return {};
    }
    // Only the digits right after the head are masked, so
    // {"TotalMem":52428800,"TotalScanTimeSec":0,... becomes
    // {"TotalMem":N,"TotalScanTimeSec":0,...; the check below fails if no digit was there.
    size_t end = json->find_first_not_of("0123456789", kHead.size());
    EXPECT_GT(end, kHead.size()) << *json;
    return std::string(kHead) + "N" + json->substr(end);
  }

  stats::StatsReport report(MemoryRegistry& registry) {
    auto value = stats_.GetReport(kMid, registry);
    // As yields null when the report value holds another type; a default report is returned then,
    // so the case goes on and reports its own mismatches.
    const auto* r = value.As<stats::StatsReport>();
    EXPECT_NE(r, nullptr) << value.TypeName();
    return r ? *r : stats::StatsReport{};
  }

  stats::Statistics stats_;  // a fresh record per case
  MemoryRegistry registry_;  // empty: no product name, no browsers
};

// Before Init, ScannerStats and UserTokenSource are unset and serialise as null and an empty
// string; after Init they become {} and no_token.
TEST_F(StatsTest, ReportBeforeInitHasNoScannerMapAndNoTokenSource) {
  EXPECT_EQ(reportJSON(registry_),
            std::string("{\"TotalMem\":N,\"TotalScanTimeSec\":0,\"OS\":\"\",\"InstalledBrowsers\":null,"
                        "\"CkptWaitTimeMsec\":0,\"Mid\":\"") +
                kMid +
                "\",\"ExtScannerDownloadTimeSec\":0,\"ExtScannerRunTimeSec\":0,\"ScannerStats\":null,"
                "\"UserTokenSource\":\"\"}");
}

TEST_F(StatsTest, ReportWithoutPageExternalScannerOrToken) {
  stats_.Init();
  auto r = report(registry_);
  EXPECT_GE(r.TotalScanTimeSec, 0);
  EXPECT_LT(r.TotalScanTimeSec, 60);
  EXPECT_EQ(reportJSON(registry_),
            std::string("{\"TotalMem\":N,\"TotalScanTimeSec\":0,\"OS\":\"\",\"InstalledBrowsers\":null,"
                        "\"CkptWaitTimeMsec\":0,\"Mid\":\"") +
                kMid +
                "\",\"ExtScannerDownloadTimeSec\":0,\"ExtScannerRunTimeSec\":0,\"ScannerStats\":{},"
                "\"UserTokenSource\":\"no_token\"}");
}

TEST_F(StatsTest, FullReportHasTheKeysInOrderAndScannerMapSorted) {
  // The product name under this key becomes the OS figure and each subkey of StartMenuInternet is
  // listed in InstalledBrowsers; the expected list keeps the order the keys are added, not name
  // order.
  registry_.SetText(platform::RegRoot::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName",
                    u"Windows 11 Pro");
  registry_.AddKey(platform::RegRoot::kLocalMachine, u"SOFTWARE\\Clients\\StartMenuInternet\\Google Chrome");
  registry_.AddKey(platform::RegRoot::kLocalMachine, u"SOFTWARE\\Clients\\StartMenuInternet\\Firefox-308046B0AF4A39CB");

  stats_.Init();
  stats_.SetCheckpointWaitTimeMsec(1500);
  stats_.SetTokenSource(stats::kTokenFromLocalServer);
  // Durations are reported in whole seconds, truncated: 2700 ms gives 2 and 59900 ms gives 59, as
  // the expected JSON shows.
  stats_.SetExtScannerDownloadTime(2700ms);
  stats_.SetExtScannerRunTime(59900ms);
  // Scanner records are keyed by name and written in sorted key order (CHROME_EXT, FIREFOX_EXT,
  // RECENT_DOWNLOADS), whatever order they were set in.
  stats_.SetScannerStats("RECENT_DOWNLOADS", FakeScannerStats{7, 0});
  stats_.SetScannerStats("FIREFOX_EXT", FakeScannerStats{1, 1});
  stats_.SetScannerStats("CHROME_EXT", FakeScannerStats{3, 0});
  stats_.SetScannerStats("FIREFOX_EXT", FakeScannerStats{2, 2});  // the later record wins

  std::string json = reportJSON(registry_);
  // The scan time is whole seconds since Init: 0 here, as the test takes well under one.
  EXPECT_EQ(json, std::string("{\"TotalMem\":N,\"TotalScanTimeSec\":0,\"OS\":\"Windows 11 Pro\","
                              "\"InstalledBrowsers\":[\"Google Chrome\",\"Firefox-308046B0AF4A39CB\"],"
                              "\"CkptWaitTimeMsec\":1500,\"Mid\":\"") +
                      kMid +
                      "\",\"ExtScannerDownloadTimeSec\":2,\"ExtScannerRunTimeSec\":59,"
                      "\"ScannerStats\":{\"CHROME_EXT\":{\"Found\":3,\"Infected\":0},"
                      "\"FIREFOX_EXT\":{\"Found\":2,\"Infected\":2},"
                      "\"RECENT_DOWNLOADS\":{\"Found\":7,\"Infected\":0}},"
                      "\"UserTokenSource\":\"local_server\"}");
}

TEST_F(StatsTest, SecondsAreTruncatedTowardZero) {
  struct Case {
    std::chrono::nanoseconds d;
    int64_t want;
  };
  // Truncation is toward zero, not flooring: -1500 ms gives -1 where flooring would give -2, and
  // 999,999,999 ns is still 0.
  const Case cases[] = {
      {0ns, 0}, {999'999'999ns, 0}, {1s, 1}, {2700ms, 2}, {59900ms, 59}, {-1500ms, -1}, {3600s, 3600},
  };
  for (const auto& c : cases) {
    stats_.SetExtScannerDownloadTime(c.d);
    stats_.SetExtScannerRunTime(c.d);
    auto r = report(registry_);
    EXPECT_EQ(r.ExtScannerDownloadTimeSec, c.want) << c.d.count() << " ns";
    EXPECT_EQ(r.ExtScannerRunTimeSec, c.want) << c.d.count() << " ns";
  }
}

TEST_F(StatsTest, WaitTimeFromTheFormIsTakenOnlyWhenDecimal) {
  struct Case {
    const char* text;
    bool taken;
    int64_t want;
  };
  // A text is taken only if it is an optional sign followed by decimal digits, fills the whole
  // string and fits in int64; 9223372036854775808 is one past INT64_MAX and is rejected, as are
  // spaces, hex and exponents.
  const Case cases[] = {
      {"1500", true, 1500},
      {"0", true, 0},
      {"+7", true, 7},
      {"-20", true, -20},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 42},
      {"", false, 42},
      {"+", false, 42},
      {"-", false, 42},
      {"+-5", false, 42},
      {" 5", false, 42},
      {"5 ", false, 42},
      {"1.5", false, 42},
      {"12a", false, 42},
      {"0x10", false, 42},
      {"1e3", false, 42},
  };
  for (const auto& c : cases) {
    // Reset to 42 before each text, so a rejected text shows up as the figure left at 42.
    stats_.SetCheckpointWaitTimeMsec(42);
    EXPECT_EQ(stats_.SetCheckpointWaitTimeFromForm(c.text), c.taken) << '"' << c.text << '"';
    EXPECT_EQ(report(registry_).CkptWaitTimeMsec, c.want) << '"' << c.text << '"';
  }
}

TEST_F(StatsTest, InitStartsTokenSourceAndScannerMapButKeepsTheOtherFigures) {
  stats_.SetCheckpointWaitTimeMsec(250);
  stats_.SetExtScannerDownloadTime(5s);
  stats_.SetTokenSource(stats::kTokenFromFileName);
  stats_.SetScannerStats("CHROME_EXT", FakeScannerStats{1, 0});
  // Init restarts only the token source and the scanner map; the wait time and download time set
  // before it survive.
  stats_.Init();
  auto r = report(registry_);
  EXPECT_EQ(r.CkptWaitTimeMsec, 250);
  EXPECT_EQ(r.ExtScannerDownloadTimeSec, 5);
  EXPECT_EQ(r.UserTokenSource, "no_token");
  ASSERT_TRUE(r.ScannerStats.has_value());
  EXPECT_TRUE(r.ScannerStats->empty());

  // A token source set after Init is reported as set.
  stats_.SetTokenSource(stats::kTokenFromFileName);
  EXPECT_EQ(report(registry_).UserTokenSource, "file_name");
}

TEST_F(StatsTest, TotalMemGrowsWithAllocationsAndNotDownWithFrees) {
  uint64_t before = report(registry_).TotalMem;
  constexpr size_t kBytes = 1 << 20;
  // Static and volatile so that the 1 MiB allocation cannot be dropped by the compiler.
  static void* volatile sink = nullptr;
  sink = ::operator new(kBytes);
  uint64_t afterAlloc = report(registry_).TotalMem;
  ::operator delete(sink);
  sink = nullptr;
  uint64_t afterFree = report(registry_).TotalMem;
  EXPECT_GE(afterAlloc, before + kBytes);
  // TotalMem counts bytes ever allocated, so the free leaves it at or above the figure taken after
  // the allocation.
  EXPECT_GE(afterFree, afterAlloc);
}

}  // namespace
