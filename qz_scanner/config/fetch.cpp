#include "qz_scanner/config/config.h"

namespace config {

// The backend client arrives with the api package; until then there is no configuration
// to fetch and the run ends after start-up.
utils::Status fetchScannerConfigUpdates() { return utils::Fail("the backend client is not built yet"); }

}  // namespace config
