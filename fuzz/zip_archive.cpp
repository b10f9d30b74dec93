// A ZIP archive in a download directory: the recent-downloads scanner's archive reading
// (members, names, declared sizes, the size limits, the copies into TempDir).
#include "fuzz/fuzz_support.h"
#include "qz_scanner/recent_downloads.h"

QZ_FUZZ_TARGET(256 * 1024) {
  const std::string dir = qz_fuzz::FreshDir("zip");
  const std::string temp = qz_fuzz::FreshDir("zip-temp");
  config::ScannerConfigBase cfg;
  cfg.ScanFileTypes = {"*.exe", "*.dll", "*.zip", "*"};
  cfg.MaxFileSize = 4 << 20;  // a member may inflate to at most 4 MiB here
  cfg.TempDir = temp;
  qz_scanner::RecentDownloadScanner scanner(cfg);
  scanner.setCopyBudget(8 << 20);
  const std::string path = qz_fuzz::WriteFile(dir + "/download.zip", input);
  auto results = scanner.processZipFile(path);
  (void)results;
}
