// Run statistics: one record of figures about the run (start time, how long the page
// waited, per-scanner counts, external-scanner times, where the user token came from),
// turned at shutdown into the "SCANNER_STATS" report.
//
// One lock guards the record: every write below and the whole of GetReport take it, so
// any task may write at any time (the loopback server's handlers do, also while the
// report is being built). The run's record lives in the run context (run/run.h).
//
// Writers: the controller (Init, SetScannerStats), token acquisition (SetTokenSource),
// the "/identify" handler (SetCheckpointWaitTimeFromForm), the external scanner
// (SetExtScannerDownloadTime, SetExtScannerRunTime). Reader: the controller's
// reportStats at shutdown (GetReport).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/platform/registry.h"
#include "qz_scanner/utils/any_value.h"
#include "qz_scanner/utils/record.h"

namespace stats {

// Where the user token came from.
inline constexpr const char* kNoToken = "no_token";
inline constexpr const char* kTokenFromLocalServer = "local_server";
inline constexpr const char* kTokenFromFileName = "file_name";

// The statistics report: keys are the field names, in this order.
struct StatsReport {
  uint64_t TotalMem = 0;          // heap bytes allocated since start (platform/heap.h)
  int64_t TotalScanTimeSec = 0;   // whole seconds since Init; 0 when Init never ran
  std::string OS;                 // utils::GetOSName(); empty when unreadable
  std::vector<std::string> InstalledBrowsers;  // empty (JSON null) when there is no list
  int64_t CkptWaitTimeMsec = 0;
  std::string Mid;                // the run's machine identifier
  int64_t ExtScannerDownloadTimeSec = 0;
  int64_t ExtScannerRunTimeSec = 0;
  // Scanner type text -> that scanner's statistics; absent (JSON null) when Init never
  // ran. JSON writes the keys sorted.
  std::optional<std::map<std::string, utils::AnyValue>> ScannerStats;
  std::string UserTokenSource;    // "no_token", "local_server", "file_name"; empty before Init

  static constexpr std::string_view kTypeName = "stats.StatsReport";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("TotalMem", &StatsReport::TotalMem),
      utils::Field("TotalScanTimeSec", &StatsReport::TotalScanTimeSec), utils::Field("OS", &StatsReport::OS),
      utils::Field("InstalledBrowsers", &StatsReport::InstalledBrowsers),
      utils::Field("CkptWaitTimeMsec", &StatsReport::CkptWaitTimeMsec), utils::Field("Mid", &StatsReport::Mid),
      utils::Field("ExtScannerDownloadTimeSec", &StatsReport::ExtScannerDownloadTimeSec),
      utils::Field("ExtScannerRunTimeSec", &StatsReport::ExtScannerRunTimeSec),
      utils::Field("ScannerStats", &StatsReport::ScannerStats),
      utils::Field("UserTokenSource", &StatsReport::UserTokenSource));
};

// The run's record; the run context (run/run.h) holds the one of the run.
class Statistics {
 public:
  // Starts the record: the start time is now, the scanner map empty, the token source
  // "no_token"; the other figures keep their values. Called once by the controller after
  // the configuration has loaded.
  void Init() EXCLUDES(mu_);

  // The page's waiting time in milliseconds; the last call wins.
  void SetCheckpointWaitTimeMsec(int64_t msec) EXCLUDES(mu_);
  // The "/identify" request's form value "wait_time": taken when it is a decimal integer
  // (an optional sign and digits, within 64 bits), otherwise the figure is left as it was.
  // True when taken.
  bool SetCheckpointWaitTimeFromForm(std::string_view waitTime) EXCLUDES(mu_);
  // "no_token", "local_server" or "file_name".
  void SetTokenSource(std::string source) EXCLUDES(mu_);
  // A scanner's own statistics record, under its type text; a later call replaces it.
  // Before Init the map is created by the first call.
  void SetScannerStats(const std::string& scannerType, utils::AnyValue scannerStats) EXCLUDES(mu_);
  // The external scanner's transfer time, and its run time (launch to "FINISH").
  void SetExtScannerDownloadTime(std::chrono::nanoseconds d) EXCLUDES(mu_);
  void SetExtScannerRunTime(std::chrono::nanoseconds d) EXCLUDES(mu_);

  // The statistics report (a StatsReport) with the machine identifier `mid`, and the
  // system information read through the platform's registry layer or through `registry`.
  // Each "Sec" figure is its duration truncated toward zero to whole seconds.
  utils::AnyValue GetReport(const std::string& mid) const EXCLUDES(mu_);
  utils::AnyValue GetReport(const std::string& mid, platform::Registry& registry) const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;

  mutable base::Mutex mu_;
  std::optional<Clock::time_point> startTime_ GUARDED_BY(mu_);  // unset until Init
  int64_t checkpointWaitTimeMsec_ GUARDED_BY(mu_) = 0;
  std::optional<std::map<std::string, utils::AnyValue>> scannerStats_ GUARDED_BY(mu_);
  std::chrono::nanoseconds extScannerDownloadTime_ GUARDED_BY(mu_){0};
  std::chrono::nanoseconds extScannerRunTime_ GUARDED_BY(mu_){0};
  std::string tokenSource_ GUARDED_BY(mu_);
};

}  // namespace stats
