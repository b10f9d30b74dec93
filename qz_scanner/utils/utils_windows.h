// System information for the run statistics: the operating system's product name and the
// browsers registered with the system, read from HKEY_LOCAL_MACHINE through the registry
// helpers (windows.h).
//
// GetOSName and GetInstalledBrowsers never fail: a registry failure gives an empty result,
// and nothing is logged or reported. The overloads without a layer use the platform's
// (platform::SystemRegistry()); tests pass their own. Called by the statistics report at
// shutdown; the operations share no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qz_scanner/platform/registry.h"
#include "qz_scanner/base/error.h"

namespace utils {

// The value buffer for "ProductName": 128 units (256 bytes), so a name of up to 127 units
// with its terminating zero fits.
inline constexpr uint32_t kRegValueBufferUnits = 128;

// The product name: HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion,
// value "ProductName". A value that is not REG_SZ gives empty text and no error; one
// that is missing or does not fit the value buffer gives empty text and the error.
base::Result<std::string> windowsGetVersion(platform::Registry& registry);

// The sub-key names of HKEY_LOCAL_MACHINE\SOFTWARE\Clients\StartMenuInternet in
// enumeration order; a name that cannot be read is left out. An empty list means there
// is no list (none could be read); the error when the key cannot be opened or its
// sub-keys cannot be counted.
base::Result<std::vector<std::string>> windowsGetInstalledBrowsers(platform::Registry& registry);

// windowsGetVersion without the error: empty text when the name cannot be read.
std::string GetOSName(platform::Registry& registry);
std::string GetOSName();

// windowsGetInstalledBrowsers without the error. Empty stands for "no list", which JSON
// writes as null (a std::vector never filled).
std::vector<std::string> GetInstalledBrowsers(platform::Registry& registry);
std::vector<std::string> GetInstalledBrowsers();

}  // namespace utils
