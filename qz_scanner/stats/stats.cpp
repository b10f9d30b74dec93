#include "qz_scanner/stats/stats.h"

#include <charconv>
#include <mutex>
#include <utility>

#include "qz_scanner/config/config.h"
#include "qz_scanner/platform/heap.h"
#include "qz_scanner/utils/utils_windows.h"

namespace stats {

namespace {

using Clock = std::chrono::steady_clock;

struct scannerStatsRecord {
  std::optional<Clock::time_point> startTime;  // unset until Init
  int64_t checkpointWaitTimeMsec = 0;
  std::optional<std::map<std::string, utils::AnyValue>> ScannerStats;
  std::chrono::nanoseconds extScannerDownloadTimeDuration{0};
  std::chrono::nanoseconds extScannerRunDuration{0};
  std::string tokenSource;
};

std::mutex scannerStatsMu;  // guards scannerStats
scannerStatsRecord scannerStats;

int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // truncates toward zero
}

}  // namespace

void Init() {
  std::lock_guard lock(scannerStatsMu);
  scannerStats.startTime = Clock::now();
  scannerStats.ScannerStats.emplace();
  scannerStats.tokenSource = kNoToken;
}

void SetCheckpointWaitTimeMsec(int64_t msec) {
  std::lock_guard lock(scannerStatsMu);
  scannerStats.checkpointWaitTimeMsec = msec;
}

bool SetCheckpointWaitTimeFromForm(std::string_view waitTime) {
  std::string_view digits = waitTime;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  // Parsed with its sign so that the most negative value still fits.
  // Appended, not prepended to a temporary: GCC 12 warns falsely of overlapping copies
  // (-Wrestrict) for the latter at -O3.
  std::string text = negative ? "-" : "";
  text += digits;
  int64_t msec = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), msec, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  SetCheckpointWaitTimeMsec(msec);
  return true;
}

void SetTokenSource(std::string source) {
  std::lock_guard lock(scannerStatsMu);
  scannerStats.tokenSource = std::move(source);
}

void SetScannerStats(const std::string& scannerType, utils::AnyValue value) {
  std::lock_guard lock(scannerStatsMu);
  if (!scannerStats.ScannerStats) scannerStats.ScannerStats.emplace();
  scannerStats.ScannerStats->insert_or_assign(scannerType, std::move(value));
}

void SetExtScannerDownloadTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(scannerStatsMu);
  scannerStats.extScannerDownloadTimeDuration = d;
}

void SetExtScannerRunTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(scannerStatsMu);
  scannerStats.extScannerRunDuration = d;
}

utils::AnyValue GetReport(platform::Registry& registry) {
  std::lock_guard lock(scannerStatsMu);
  StatsReport report;
  if (scannerStats.startTime) report.TotalScanTimeSec = wholeSeconds(Clock::now() - *scannerStats.startTime);
  report.TotalMem = platform::TotalHeapAllocatedBytes();
  report.OS = utils::GetOSName(registry);
  report.InstalledBrowsers = utils::GetInstalledBrowsers(registry);
  report.CkptWaitTimeMsec = scannerStats.checkpointWaitTimeMsec;
  report.Mid = config::MachineID;
  report.ExtScannerDownloadTimeSec = wholeSeconds(scannerStats.extScannerDownloadTimeDuration);
  report.ExtScannerRunTimeSec = wholeSeconds(scannerStats.extScannerRunDuration);
  report.ScannerStats = scannerStats.ScannerStats;
  report.UserTokenSource = scannerStats.tokenSource;
  return report;
}

utils::AnyValue GetReport() { return GetReport(platform::SystemRegistry()); }

void ResetForTesting() {
  std::lock_guard lock(scannerStatsMu);
  scannerStats = scannerStatsRecord{};
}

}  // namespace stats
