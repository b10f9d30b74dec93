// The registry helpers behind the system information (utils_windows.h): the four key and
// value operations, written against a registry layer (platform/registry.h) so that the
// same buffer rules hold on every platform and in tests.
//
// They share no state; each call is independent. Texts are UTF-8 on this side and UTF-16
// on the registry's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qz_scanner/platform/registry.h"
#include "qz_scanner/base/error.h"

namespace utils {

// The name buffer for one sub-key name: 255 units, the longest key name, so a name of
// 255 units (which needs one more for its terminating zero) cannot be read.
inline constexpr uint32_t kRegKeyNameBufferUnits = 255;

// Opens `subKey` below `root` with read access. The caller closes the handle
// (registry.CloseKey).
base::Result<platform::RegKeyHandle> winReadOpenRegKeyHandle(platform::Registry& registry, platform::RegRoot root,
                                                             std::string_view subKey);

// The number of direct sub-keys of an open key.
base::Result<uint32_t> winRegKeyGetNumChildren(platform::Registry& registry, platform::RegKeyHandle key);

// The name of the sub-key at `index`, read into a zeroed buffer of kRegKeyNameBufferUnits
// units and decoded up to the first zero unit.
base::Result<std::string> winRegKeyGetChildKeyName(platform::Registry& registry, platform::RegKeyHandle key,
                                                   uint32_t index);

// Reads the data of the value `valueName` into `buffer`, offering its full size in bytes,
// and returns the value's type. A value that does not fit is an error; the buffer's
// contents are then unspecified.
base::Result<uint32_t> winReadRegKeyValue(platform::Registry& registry, platform::RegKeyHandle key,
                                          std::string_view valueName, std::span<char16_t> buffer);

// A registry buffer's text: UTF-16 to UTF-8 (platform::UTF16ToUTF8) up to the first zero
// unit, or the whole span when it has none.
std::string UTF16ToString(std::span<const char16_t> units);

// The text of a registry status, as error messages show it.
std::string RegStatusText(platform::RegStatus status);

}  // namespace utils
