#include "qz_scanner/firefox.h"

namespace qz_scanner {

// Discovery arrives with this scanner's own work; until then it finds nothing.
void FirefoxExtScanner::startScan() {}

}  // namespace qz_scanner
