// Run statistics: one record of figures about the run (start time, how long the page
// waited, per-scanner counts, external-scanner times, where the user token came from),
// turned at shutdown into the "SCANNER_STATS" report.
//
// One lock guards the record: every write below and the whole of GetReport take it, so
// any task may write at any time (the loopback server's handlers do, also while the
// report is being built).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "qz_scanner/utils/any_value.h"

namespace stats {

// Where the user token came from.
inline constexpr const char* kNoToken = "no_token";
inline constexpr const char* kTokenFromLocalServer = "local_server";
inline constexpr const char* kTokenFromFileName = "file_name";

// Starts the record: the start time is now, the scanner map empty, the token source
// "no_token". Called once by the controller after the configuration has loaded.
void Init();

// The page's waiting time in milliseconds, from "/identify"; the last call wins.
void SetCheckpointWaitTimeMsec(int64_t msec);
// "no_token", "local_server" or "file_name".
void SetTokenSource(std::string source);
// A scanner's own statistics record, under its type text; a later call replaces it.
void SetScannerStats(const std::string& scannerType, utils::AnyValue scannerStats);
void SetExtScannerDownloadTime(std::chrono::nanoseconds d);
void SetExtScannerRunTime(std::chrono::nanoseconds d);

// The statistics report: TotalMem, TotalScanTimeSec, OS, InstalledBrowsers,
// CkptWaitTimeMsec, Mid, ExtScannerDownloadTimeSec, ExtScannerRunTimeSec, ScannerStats,
// UserTokenSource, in that order.
utils::AnyValue GetReport();

}  // namespace stats
