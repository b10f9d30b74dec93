// A ZIP archive in a download directory: the recent-downloads scanner's archive reading
// (members, names, declared sizes, the size limits, the copies into TempDir).
#include "fuzz/fuzz_support.h"
#include "qz_scanner/recent_downloads.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qz_fuzz::QuietReports();
  const std::string dir = qz_fuzz::FreshDir("zip");
  const std::string temp = qz_fuzz::FreshDir("zip-temp");
  config::ScannerConfigBase cfg;
  cfg.ScanFileTypes = {"*.exe", "*.dll", "*.zip", "*"};
  cfg.MaxFileSize = 4 << 20;  // a member may inflate to at most 4 MiB here
  cfg.TempDir = temp;
  qz_scanner::RecentDownloadScanner scanner(cfg);
  scanner.setCopyBudget(8 << 20);
  const std::string path = qz_fuzz::WriteFile(dir + "/download.zip", qz_fuzz::Text(data, size));
  auto results = scanner.processZipFile(path);
  (void)results;
  return 0;
}
