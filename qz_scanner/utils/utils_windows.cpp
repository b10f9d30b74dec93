/*
 * Reads the Windows product name and the browsers listed under the Start Menu internet clients key
 * from a registry interface, each through a key that keyCloser closes on every return path. The
 * windows* functions return failures as errors; GetOSName and GetInstalledBrowsers turn any
 * failure into an empty result, and their parameterless forms use the system registry.
 */
#include "qz_scanner/utils/utils_windows.h"

#include "qz_scanner/utils/windows.h"

namespace utils {

namespace {

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kStartMenuInternetKey = "SOFTWARE\\Clients\\StartMenuInternet";

// Closes an open key on every way out of the caller.
class keyCloser {
 public:
  keyCloser(platform::Registry& registry, platform::RegKeyHandle key) : registry_(registry), key_(key) {}
  ~keyCloser() { registry_.CloseKey(key_); }
  keyCloser(const keyCloser&) = delete;
  keyCloser& operator=(const keyCloser&) = delete;

 private:
  platform::Registry& registry_;
  platform::RegKeyHandle key_;
};

}  // namespace

base::Result<std::string> windowsGetVersion(platform::Registry& registry) {
  auto key = winReadOpenRegKeyHandle(registry, platform::RegRoot::kLocalMachine, kCurrentVersionKey);
  if (!key) return base::Fail(key.error());
  keyCloser closer(registry, *key);

  char16_t buffer[kRegValueBufferUnits] = {};
  auto type = winReadRegKeyValue(registry, *key, "ProductName", buffer);
  if (!type) return base::Fail(type.error());
  // A ProductName that is not a string value gives an empty name, not an error.
  if (*type != platform::kRegSZ) return std::string();
  return UTF16ToString(buffer);
}

base::Result<std::vector<std::string>> windowsGetInstalledBrowsers(platform::Registry& registry) {
  auto key = winReadOpenRegKeyHandle(registry, platform::RegRoot::kLocalMachine, kStartMenuInternetKey);
  if (!key) return base::Fail(key.error());
  keyCloser closer(registry, *key);

  auto count = winRegKeyGetNumChildren(registry, *key);
  std::vector<std::string> names;
  // Checking the count in the condition means a failed count reads no children; a child name that
  // fails to read is skipped, not fatal.
  for (uint32_t index = 0; count && index < *count; ++index) {
    auto name = winRegKeyGetChildKeyName(registry, *key, index);
    if (name) names.push_back(std::move(*name));
  }
  // The count's failure is reported only here, after the loop ran zero times.
  if (!count) return base::Fail(count.error());
  return names;
}

// value_or drops the error text, leaving callers an empty name.
std::string GetOSName(platform::Registry& registry) { return windowsGetVersion(registry).value_or(std::string()); }

std::string GetOSName() { return GetOSName(platform::SystemRegistry()); }

std::vector<std::string> GetInstalledBrowsers(platform::Registry& registry) {
  return windowsGetInstalledBrowsers(registry).value_or(std::vector<std::string>());
}

std::vector<std::string> GetInstalledBrowsers() { return GetInstalledBrowsers(platform::SystemRegistry()); }

}  // namespace utils
