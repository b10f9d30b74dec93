#include "qz_scanner/controller.h"

#include <map>
#include <thread>

#include "qz_scanner/api/api.h"
#include "qz_scanner/api/api_data.h"
#include "qz_scanner/chrome.h"
#include "qz_scanner/config/config.h"
#include "qz_scanner/firefox.h"
#include "qz_scanner/recent_downloads.h"
#include "qz_scanner/utils/files_utils.h"
#include "qz_scanner/utils/utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace qz_scanner {

std::string ScannerController::status() const {
  std::lock_guard lock(statusMu_);
  return status_;
}

void ScannerController::setStatus(std::string status) {
  std::lock_guard lock(statusMu_);
  status_ = std::move(status);
}

utils::Status ScannerController::Init() {
  setStatus(SCANNER_STATUS_INIT);
  if (auto st = config::Init(); !st) {
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(utils::Error::Wrap("Failed to fetch the config: ", st.error()));
    return st;
  }
  utils::LogMsg("Temp working directory: ", config::TempWorkingDir);

  (void)api::Init();

  if (auto st = initScanners(); !st) {
    utils::LogError("Error: ", st.error().message());
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(st.error());
    return st;
  }

  reportInit();
  return {};
}

void ScannerController::Scan() {
  setStatus(SCANNER_STATUS_SCANNING);
  auto fail = [this](const utils::Error& e) {
    utils::LogError("Error: ", e.message());
    setStatus(SCANNER_STATUS_ERROR);
    api::ReportError(e);
  };
  if (auto st = startScanning(); !st) return fail(st.error());
  if (auto st = completeScanning(); !st) return fail(st.error());
  setStatus(SCANNER_STATUS_COMPLETE);
}

utils::Status ScannerController::initScanners() {
  scanners_ = {
      std::make_shared<FirefoxExtScanner>(config::Config.Firefox),
      std::make_shared<RecentDownloadScanner>(config::Config.RecentDownloads),
      std::make_shared<ChromeExtScanner>(config::Config.Chrome),
  };
  for (const auto& scanner : scanners_) {
    scanner->setTempDirectory(config::TempWorkingDir);
    if (auto st = scanner->init(); !st) return st;
  }
  return {};
}

bool ScannerController::runPhase(const std::function<void(const std::shared_ptr<MalwareScannerIface>&)>& body) {
  utils::WaitGroup counter;
  for (const auto& scanner : scanners_) {
    counter.Add(1);
    // Each task holds its own copies of the scanner, the body and the counter, so that it
    // may outlive this phase safely.
    std::thread([scanner, body, counter] {
      body(scanner);
      counter.Done();
    }).detach();
  }
  return utils::DidWaitTimeout(counter, std::chrono::seconds(config::Config.TimeoutSec));
}

utils::Status ScannerController::startScanning() {
  bool timedOut = runPhase([](const std::shared_ptr<MalwareScannerIface>& s) {
    utils::LogMsg("Starting the scanner: ", s->getScannerType());
    s->startScan();
  });
  if (timedOut) return utils::Fail("Timeout while starting the scanners!");
  return {};
}

utils::Status ScannerController::completeScanning() {
  utils::LogMsg("Waiting for the scanners to finish. Timeout: ", config::Config.TimeoutSec);
  bool timedOut = runPhase([](const std::shared_ptr<MalwareScannerIface>& s) {
    utils::LogMsg("Waiting for scanner completion: ", s->getScannerType());
    s->waitForScanComplete();
  });
  if (timedOut) return utils::Fail("Scanning timed out!");
  utils::LogMsg("All scanners are done!");
  return {};
}

void ScannerController::Cleanup() {
  bool timedOut = runPhase([](const std::shared_ptr<MalwareScannerIface>& s) { s->doCleanup(); });
  if (timedOut) api::ReportError(utils::Error("Cleanup timedout"));
}

void ScannerController::RunExternalScanner() {}

void ScannerController::reportInit() { api::ReportChan().Send(api::ScannerReport{api::SCANNER_INIT, {}}); }

void ScannerController::reportScanComplete() {
  api::ReportChan().Send(api::ScannerReport{api::SCANNER_COMPLETE, {}});
}

void ScannerController::reportStats() {
  std::map<std::string, utils::AnyValue> scannerStats;
  for (const auto& scanner : scanners_) scannerStats[scanner->getScannerType().String()] = scanner->getStats();
  std::map<std::string, utils::AnyValue> stats{{"ScannerStats", scannerStats}};
  utils::LogMsg("Scanner Stats: ", stats);
  (void)api::PostReport(api::SCANNER_STATS, stats);
}

void ScannerController::Shutdown() {
  if (!isDuplicateInstance_) reportStats();
  reportScanComplete();
  if (!config::TempWorkingDir.empty()) {
    if (auto st = utils::DeleteDirectory(config::TempWorkingDir); !st) api::ReportError(st.error());
  }
  api::Shutdown();
}

}  // namespace qz_scanner
