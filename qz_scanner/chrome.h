// ChromeExtScanner: discovery of the "CHROME_EXT" scanner.
#pragma once

#include "qz_scanner/scanner_base.h"

namespace qz_scanner {

class ChromeExtScanner : public MalwareScannerBase {
 public:
  explicit ChromeExtScanner(config::ScannerConfigBase cfg) : MalwareScannerBase(ScannerType(api::CHROME_EXT), std::move(cfg)) {}

  void startScan() override;
};

}  // namespace qz_scanner
