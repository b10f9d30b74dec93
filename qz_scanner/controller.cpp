#include "qz_scanner/controller.h"

#include "qz_scanner/config/config.h"
#include "qz_scanner/utils/files_utils.h"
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
    return st;
  }
  utils::LogMsg("Temp working directory: ", config::TempWorkingDir);
  return {};
}

void ScannerController::Scan() {
  setStatus(SCANNER_STATUS_SCANNING);
  setStatus(SCANNER_STATUS_COMPLETE);
}

void ScannerController::Cleanup() {}

void ScannerController::RunExternalScanner() {}

void ScannerController::Shutdown() {
  if (!config::TempWorkingDir.empty()) (void)utils::DeleteDirectory(config::TempWorkingDir);
}

}  // namespace qz_scanner
