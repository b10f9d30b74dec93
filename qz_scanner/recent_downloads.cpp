#include "qz_scanner/recent_downloads.h"

namespace qz_scanner {

// Discovery arrives with this scanner's own work; until then it finds nothing.
void RecentDownloadScanner::startScan() {}

}  // namespace qz_scanner
