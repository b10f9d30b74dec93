/*
 * Implements the Statistics record: each setter takes mu_ and stores one figure, and GetReport
 * builds a StatsReport under the same lock, reading heap and registry information at that moment.
 * The form parser checks its text without the lock and only then calls the locked setter, so a
 * rejected value leaves the stored figure unchanged.
 */
#include "qz_scanner/stats/stats.h"

#include <charconv>
#include <utility>

#include "qz_scanner/platform/heap.h"
#include "qz_scanner/utils/utils_windows.h"

namespace stats {

namespace {

// Example: 1.9 s gives 1 and -1.9 s gives -1.
int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // truncates toward zero
}

}  // namespace

void Statistics::Init() {
  base::MutexLock lock(mu_);
  startTime_ = Clock::now();
  // Replaces any map filled by SetScannerStats before Init with an empty one.
  scannerStats_.emplace();
  tokenSource_ = kNoToken;
}

void Statistics::SetCheckpointWaitTimeMsec(int64_t msec) {
  base::MutexLock lock(mu_);
  checkpointWaitTimeMsec_ = msec;
}

bool Statistics::SetCheckpointWaitTimeFromForm(std::string_view waitTime) {
  std::string_view digits = waitTime;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // After one optional sign the next character must be a digit, so "--5", "+" and "" are rejected.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  // Parsed with its sign so that the most negative value still fits.
  // Appended, not prepended to a temporary: GCC 12 warns falsely of overlapping copies
  // (-Wrestrict) for the latter at -O3.
  std::string text = negative ? "-" : "";
  text += digits;
  int64_t msec = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), msec, 10);
  // Trailing text such as "12ms" leaves end short of the text's end, and a value beyond 64 bits
  // gives result_out_of_range; both are rejected. Example: "-12" parses to -12.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Called after parsing, since the setter takes mu_ itself.
  SetCheckpointWaitTimeMsec(msec);
  return true;
}

void Statistics::SetTokenSource(std::string source) {
  base::MutexLock lock(mu_);
  tokenSource_ = std::move(source);
}

void Statistics::SetScannerStats(const std::string& scannerType, utils::AnyValue value) {
  base::MutexLock lock(mu_);
  if (!scannerStats_) scannerStats_.emplace();
  scannerStats_->insert_or_assign(scannerType, std::move(value));
}

void Statistics::SetExtScannerDownloadTime(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  extScannerDownloadTime_ = d;
}

void Statistics::SetExtScannerRunTime(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  extScannerRunTime_ = d;
}

utils::AnyValue Statistics::GetReport(const std::string& mid, platform::Registry& registry) const {
  base::MutexLock lock(mu_);
  StatsReport report;
  // Stays 0 when Init never set the start time.
  if (startTime_) report.TotalScanTimeSec = wholeSeconds(Clock::now() - *startTime_);
  report.TotalMem = platform::TotalHeapAllocatedBytes();
  report.OS = utils::GetOSName(registry);
  report.InstalledBrowsers = utils::GetInstalledBrowsers(registry);
  report.CkptWaitTimeMsec = checkpointWaitTimeMsec_;
  report.Mid = mid;
  report.ExtScannerDownloadTimeSec = wholeSeconds(extScannerDownloadTime_);
  report.ExtScannerRunTimeSec = wholeSeconds(extScannerRunTime_);
  report.ScannerStats = scannerStats_;
  report.UserTokenSource = tokenSource_;
  return report;
}

utils::AnyValue Statistics::GetReport(const std::string& mid) const {
  return GetReport(mid, platform::SystemRegistry());
}

}  // namespace stats
