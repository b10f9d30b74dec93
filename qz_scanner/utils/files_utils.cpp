#include "qz_scanner/utils/files_utils.h"

#include <filesystem>
#include <random>

#include "qz_scanner/platform/paths.h"

namespace utils {

// Placeholder implementations, replaced by the full file utilities.
Result<std::string> CreateTempWorkingDir(const std::string& parent, const std::string& prefix) {
  namespace fs = std::filesystem;
  fs::path base = parent.empty() ? fs::path(platform::SystemTempDir()) : fs::path(parent);
  std::random_device rd;
  for (int i = 0; i < 10000; ++i) {
    std::string name = prefix + std::to_string(100000000 + rd() % 900000000);
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) return (base / name).string();
    if (ec) return Fail("Error while creating temp dir: " + ec.message());
  }
  return Fail("Error while creating temp dir: too many attempts");
}

Status DeleteDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(ec.message());
  return {};
}

}  // namespace utils
