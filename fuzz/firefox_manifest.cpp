// An install manifest (install.rdf): the Firefox scanner's reading of a manifest's bytes
// into a result, as for a loose manifest and for one inside an .xpi.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/firefox.h"

QZ_FUZZ_TARGET(64 * 1024) {
  auto result = qz_scanner::FirefoxExtScanner::processRDFFileContents(input);
  (void)result;
}
