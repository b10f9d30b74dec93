// Text conversion between the UTF-8 the scanner works in and the UTF-16 units of the
// registry's names and values.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16; each byte of an invalid sequence becomes U+FFFD.
std::u16string UTF8ToUTF16(std::string_view text);

}  // namespace platform
