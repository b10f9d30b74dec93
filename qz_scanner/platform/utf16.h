// Text conversion between the UTF-8 the scanner works in and the UTF-16 units of the
// registry's names and values and of every Windows call (win_text.h spells these for
// wchar_t). The one reading of UTF-8: overlong forms, surrogates and values above
// U+10FFFF are invalid, and an invalid sequence counts as one bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The length of the valid UTF-8 sequence that starts at text[i] (a byte of 0x80 or
// more), or 0 when the byte starts none.
size_t UTF8SequenceLength(std::string_view text, size_t i);

// UTF-8 to UTF-16; each byte of an invalid sequence becomes U+FFFD.
std::u16string UTF8ToUTF16(std::string_view text);

// UTF-16 to UTF-8, every unit (a zero unit too); an unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view units);

// Whether the text converts without a replacement, so that the converted text names the
// same file again: UTF-8 with no invalid sequence, UTF-16 with no unpaired surrogate. A
// file name that fails this can be shown (converted) but not opened by the shown name.
bool IsValidUTF8(std::string_view text);
bool IsValidUTF16(std::u16string_view units);

}  // namespace platform
