// RecentDownloadScanner: discovery of the "RECENT_DOWNLOADS" scanner.
#pragma once

#include "qz_scanner/scanner_base.h"

namespace qz_scanner {

class RecentDownloadScanner : public MalwareScannerBase {
 public:
  explicit RecentDownloadScanner(config::ScannerConfigBase cfg) : MalwareScannerBase(ScannerType(api::RECENT_DOWNLOADS), std::move(cfg)) {}

  void startScan() override;
};

}  // namespace qz_scanner
