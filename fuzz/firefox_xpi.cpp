// A whole packed extension (.xpi): opened, its first admitted member read as the install
// manifest, as the Firefox scanner does for every .xpi it walks past.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/firefox.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qz_fuzz::QuietReports();
  const std::string dir = qz_fuzz::FreshDir("xpi");
  config::ScannerConfigBase cfg;
  cfg.ScanFileTypes = {"install.rdf"};
  cfg.MaxFileSize = 1 << 20;
  cfg.TempDir = dir;
  qz_scanner::FirefoxExtScanner scanner(cfg);
  const std::string path = qz_fuzz::WriteFile(dir + "/extension.xpi", qz_fuzz::Text(data, size));
  auto result = scanner.processXPIFile(path);
  (void)result;
  return 0;
}
