#include "qz_scanner/chrome.h"

namespace qz_scanner {

// Discovery arrives with this scanner's own work; until then it finds nothing.
void ChromeExtScanner::startScan() {}

}  // namespace qz_scanner
