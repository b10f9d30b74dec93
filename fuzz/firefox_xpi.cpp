// A whole packed extension (.xpi): opened, its first admitted member read as the install
// manifest, as the Firefox scanner does for every .xpi it walks past.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/firefox.h"

QZ_FUZZ_TARGET(256 * 1024) {
  const std::string dir = qz_fuzz::FreshDir("xpi");
  config::ScannerConfigBase cfg;
  cfg.ScanFileTypes = {"install.rdf"};
  cfg.MaxFileSize = 1 << 20;
  cfg.TempDir = dir;
  qz_scanner::FirefoxExtScanner scanner(cfg);
  const std::string path = qz_fuzz::WriteFile(dir + "/extension.xpi", input);
  auto result = scanner.processXPIFile(path);
  (void)result;
}
