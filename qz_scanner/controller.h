// ScannerController runs one whole scan, from start-up to exit: Init, Scan, Cleanup,
// RunExternalScanner and Shutdown, always in that order, on the main task.
//
// The controller owns the run's status (read by the page-request task; replaced and read
// as one whole value under statusMu_) and the three scanners, in the order Firefox
// extensions, recent downloads, Chrome extensions: the order of initialisation, of task
// start in every phase, of the statistics and of the results answered to the page.
//
// Each scanner phase starts one task per scanner and waits on a counter of its own, at
// most TimeoutSec seconds. Tasks that outlive the limit keep running and are never
// waited for again; they hold the scanner alive, and the controller itself lives until
// the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qz_scanner/scanner_base.h"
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
  // Each scanner's removal of what it found infected, bounded by TimeoutSec.
  void Cleanup();
  void RunExternalScanner();
  // Always runs last, after a failed Init too.
  void Shutdown();

  std::string status() const;

  // Scanner coordination, exposed for tests.
  utils::Status initScanners();
  utils::Status startScanning();
  utils::Status completeScanning();
  // Replaces the scanner list (tests); initScanners builds the real one.
  void setScannersForTesting(std::vector<std::shared_ptr<MalwareScannerIface>> scanners) {
    scanners_ = std::move(scanners);
  }
  const std::vector<std::shared_ptr<MalwareScannerIface>>& scanners() const { return scanners_; }

 private:
  void setStatus(std::string status);
  void reportInit();
  void reportScanComplete();
  void reportStats();
  // One task per scanner running `body`; true when the time limit passed first.
  bool runPhase(const std::function<void(const std::shared_ptr<MalwareScannerIface>&)>& body);

  mutable std::mutex statusMu_;
  std::string status_;  // empty until Init begins
  std::vector<std::shared_ptr<MalwareScannerIface>> scanners_;
  bool isDuplicateInstance_ = false;
};

}  // namespace qz_scanner
