// An install manifest (install.rdf): the Firefox scanner's reading of a manifest's bytes
// into a result, as for a loose manifest and for one inside an .xpi.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/firefox.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qz_fuzz::QuietReports();
  auto result = qz_scanner::FirefoxExtScanner::processRDFFileContents(qz_fuzz::Text(data, size));
  (void)result;
  return 0;
}
