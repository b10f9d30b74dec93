// FirefoxExtScanner: discovery of the "FIREFOX_EXT" scanner.
#pragma once

#include "qz_scanner/scanner_base.h"

namespace qz_scanner {

class FirefoxExtScanner : public MalwareScannerBase {
 public:
  explicit FirefoxExtScanner(config::ScannerConfigBase cfg) : MalwareScannerBase(ScannerType(api::FIREFOX_EXT), std::move(cfg)) {}

  void startScan() override;
};

}  // namespace qz_scanner
