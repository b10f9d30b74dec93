// A Chrome preference file ("Secure Preferences" or "Preferences"): the parser the Chrome
// scanner reads both files with.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/chrome.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qz_fuzz::QuietReports();
  auto entries = qz_scanner::parseChromePreferences(qz_fuzz::Text(data, size));
  if (entries) {
    for (const auto& [id, entry] : *entries) {
      (void)qz_scanner::chromeExtensionDirectory("/home/u/.config/chromium/Default", entry.Path);
    }
  }
  return 0;
}
