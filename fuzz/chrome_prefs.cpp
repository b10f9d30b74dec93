// A Chrome preference file ("Secure Preferences" or "Preferences"): the parser the Chrome
// scanner reads both files with.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/chrome.h"

QZ_FUZZ_TARGET(256 * 1024) {
  auto entries = qz_scanner::parseChromePreferences(input);
  if (entries) {
    for (const auto& [id, entry] : *entries) {
      (void)qz_scanner::chromeExtensionDirectory("/home/u/.config/chromium/Default", entry.Path);
    }
  }
}
