// ScannerController runs one whole scan, from start-up to exit: Init, Scan, Cleanup,
// RunExternalScanner and Shutdown, always in that order, on the main task.
//
// The controller owns the run's status, which the page reads through the loopback
// server; the status is replaced and read as one whole value under statusMu_.
#pragma once

#include <mutex>
#include <string>

#include "qz_scanner/utils/error.h"

namespace qz_scanner {

// The run's status as the page sees it.
inline constexpr const char* SCANNER_STATUS_INIT = "SCANNER_STATUS_INIT";
inline constexpr const char* SCANNER_STATUS_SCANNING = "SCANNER_STATUS_SCANNING";
inline constexpr const char* SCANNER_STATUS_COMPLETE = "SCANNER_STATUS_COMPLETE";
inline constexpr const char* SCANNER_STATUS_ERROR = "SCANNER_STATUS_ERROR";

class ScannerController {
 public:
  ScannerController() = default;
  ScannerController(const ScannerController&) = delete;
  ScannerController& operator=(const ScannerController&) = delete;

  // Prepares the run. An error ends it: the caller goes straight to Shutdown.
  utils::Status Init();
  void Scan();
  void Cleanup();
  void RunExternalScanner();
  // Always runs last, after a failed Init too.
  void Shutdown();

  std::string status() const;

 private:
  void setStatus(std::string status);

  mutable std::mutex statusMu_;
  std::string status_;  // empty until Init begins
  bool isDuplicateInstance_ = false;
};

}  // namespace qz_scanner
