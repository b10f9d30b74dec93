// A Chrome preference file ("Secure Preferences" or "Preferences"), and the other JSON
// texts the Chrome scanner reads from a browser's folders: an extension's manifest.json
// and a user-data folder's "Local State".
#include "fuzz/fuzz_support.h"
#include "qz_scanner/chrome.h"

QZ_FUZZ_TARGET(256 * 1024) {
  auto entries = qz_scanner::parseChromePreferences(input);
  if (entries) {
    for (const auto& [id, entry] : *entries) {
      (void)qz_scanner::chromeExtensionDirectory("/home/u/.config/chromium/Default", entry.Path);
      std::vector<std::string> permissions, hosts;
      qz_scanner::chromeSplitPermissions(entry.Manifest, permissions, hosts);
    }
  }
  if (auto manifest = qz_scanner::parseChromeManifest(input)) {
    std::vector<std::string> permissions, hosts;
    qz_scanner::chromeSplitPermissions(*manifest, permissions, hosts);
    (void)qz_scanner::chromeManifestNeedsMessages(*manifest);
  }
  (void)qz_scanner::parseChromeLocalState(input);
}
