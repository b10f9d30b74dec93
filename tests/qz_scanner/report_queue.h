// Test helper: the "SCANNER_ERROR" reports queued for the poster so far (no poster runs
// in these tests), as their JSON data, emptying the queue.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qz_scanner/api/api.h"
#include "qz_scanner/utils/json.h"

inline std::vector<std::string> TakeQueuedErrors() {
  std::vector<std::string> out;
  api::ScannerReport report;
  while (api::ReportChan().RecvFor(report, std::chrono::nanoseconds(0)) == utils::RecvStatus::kValue) {
    if (report.ReportType == api::SCANNER_ERROR) out.push_back(utils::ToJSON(report.ReportData).value_or(""));
  }
  return out;
}
