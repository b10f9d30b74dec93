// The file-type admission: a configuration's name patterns against a file name. The input
// is split at its first NUL byte into the name and the patterns (one a line); the first
// byte of the name part also picks the size checked against MaxFileSize.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qz_scanner/config/scanner_config.h"

QZ_FUZZ_TARGET(4 * 1024) {
  const size_t split = input.find('\0');
  std::string_view name = input.substr(0, split);
  std::string_view patterns = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  config::ScannerConfigBase cfg;
  cfg.MaxFileSize = 1000;
  while (!patterns.empty()) {
    const size_t nl = patterns.find('\n');
    cfg.ScanFileTypes.emplace_back(patterns.substr(0, nl));
    if (nl == std::string_view::npos) break;
    patterns.remove_prefix(nl + 1);
  }
  const int64_t fileSize = name.empty() ? 0 : static_cast<unsigned char>(name.front()) * 8;
  (void)cfg.ShouldScanFile(name, fileSize);
  for (const std::string& pattern : cfg.ScanFileTypes) (void)config::MatchFilePattern(pattern, name);
}
