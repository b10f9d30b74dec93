// ScannerController runs one whole scan, from start-up to exit: Init, Scan, Cleanup,
// RunExternalScanner and Shutdown, always in that order, on the main task.
//
// The controller owns the run's status (read by the page-request task; replaced and read
// as one whole value under statusMu_) and the three scanners, in the order Firefox
// extensions, recent downloads, Chrome extensions: the order of initialisation, of task
// start in every phase, of the statistics and of the results answered to the page.
//
// Each scanner phase starts one task per scanner and waits on a counter of its own, at
// most TimeoutSec seconds (a value too large for the clock means the longest wait it can
// represent). Tasks that outlive the limit keep running and are never waited for again;
// they hold the scanner alive, and the controller itself lives until the process ends.
// A time-out stops the run's file work (file_work.h): those tasks start no new copy,
// archive or upload. Shutdown stops it too, waits at most kFileWorkDrainLimit for the
// units in flight, and then deletes the working directory, trying again a few times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/dropper/dropper.h"
#include "qz_scanner/local_server.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/scanner_base.h"
#include "qz_scanner/utils/channel.h"
#include "qz_scanner/base/error.h"

namespace qz_scanner {

// The run's status as the page sees it.
inline constexpr const char* SCANNER_STATUS_INIT = "SCANNER_STATUS_INIT";
inline constexpr const char* SCANNER_STATUS_SCANNING = "SCANNER_STATUS_SCANNING";
inline constexpr const char* SCANNER_STATUS_COMPLETE = "SCANNER_STATUS_COMPLETE";
inline constexpr const char* SCANNER_STATUS_ERROR = "SCANNER_STATUS_ERROR";

class ScannerController {
 public:
  static constexpr std::chrono::seconds kFileWorkDrainLimit{10};
  static constexpr int kDeleteAttempts = 5;
  static constexpr std::chrono::milliseconds kDeleteRetryPause{200};

  // `programPath`: the path the program was started under (argument zero); its file name
  // may carry the user token.
  explicit ScannerController(std::string programPath = "")
      : programPath_(std::move(programPath)), dropper_(std::make_shared<dropper::Dropper>()) {}
  ScannerController(const ScannerController&) = delete;
  ScannerController& operator=(const ScannerController&) = delete;

  // Prepares the run. An error ends it: the caller goes straight to Shutdown.
  base::Status Init();
  // Discovery and classification; an error sets "SCANNER_STATUS_ERROR".
  void Scan();
  // Each scanner's removal of what it found infected, bounded by TimeoutSec. A scan that
  // went well is "SCANNER_STATUS_COMPLETE" only after its removals, so that the status
  // the page sees as final shows the removed items as "CLEANED".
  void Cleanup();
  void RunExternalScanner();
  // Always runs last, after a failed Init too.
  void Shutdown();

  std::string status() const EXCLUDES(statusMu_);

  // Scanner coordination, exposed for tests.
  base::Status initScanners();
  base::Status startScanning();
  base::Status completeScanning();
  // Replaces the scanner list (tests); initScanners builds the real one.
  void setScannersForTesting(std::vector<std::shared_ptr<MalwareScannerIface>> scanners) {
    base::MutexLock lock(scannersMu_);
    scanners_ = std::move(scanners);
  }
  // The scanner list as it is now.
  std::vector<std::shared_ptr<MalwareScannerIface>> scanners() const EXCLUDES(scannersMu_) {
    base::MutexLock lock(scannersMu_);
    return scanners_;
  }

  // Page request handling, on the page-request task: the loop over page messages, one
  // message, and every scanner's results in scanner order.
  void DOMRequestHandler();
  void handleDOMRequest(const std::string& message);
  std::vector<api::DOMReport> getDOMReports();

  // The user token: from the page first (waiting up to UserTokenWaitTimeSec), else from
  // the program's file name.
  base::Result<std::string> getUserToken();

 private:
  // The run's settings (the run context's), fixed once Init has filled them.
  static const config::RunSettings& settings() { return run::Current().settings(); }
  void setStatus(std::string status) EXCLUDES(statusMu_);
  void reportInit();
  void reportScanComplete();
  void reportStats();
  void removeWorkingDirectory();
  void startLocalServer();
  // One task per scanner running `body`; true when the time limit passed first.
  bool runPhase(const std::function<void(const std::shared_ptr<MalwareScannerIface>&)>& body);

  mutable base::Mutex statusMu_;
  std::string status_ GUARDED_BY(statusMu_);  // empty until Init begins
  std::string programPath_;
  // Both without room; created by startLocalServer and shared with the server.
  std::shared_ptr<utils::Channel<std::string>> domCmdChan_;
  std::shared_ptr<LocalServer::ResponseChan> domResponseChan_;
  // The page-request task reads the list while Init builds it.
  mutable base::Mutex scannersMu_;
  std::vector<std::shared_ptr<MalwareScannerIface>> scanners_ GUARDED_BY(scannersMu_);
  std::unique_ptr<LocalServer> localServer_;
  bool isDuplicateInstance_ = false;
  bool localServerToken_ = false;  // the token came from the page
  std::shared_ptr<dropper::Dropper> dropper_;  // the external scanner
};

}  // namespace qz_scanner
