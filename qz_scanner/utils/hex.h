// Bytes as lower-case hexadecimal text: how every digest the scanner computes is written
// (the file hashes, the MD5 of the lanes, the machine identifier).
#pragma once

#include <cstddef>
#include <string>

namespace utils {

// Two lower-case hexadecimal digits per byte, the high half first.
std::string ToHex(const unsigned char* bytes, size_t n);

}  // namespace utils
