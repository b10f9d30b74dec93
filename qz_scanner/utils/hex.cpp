/*
 * Maps each byte's high and low nibbles through a digit table, so 0xA7 gives "a7" and n bytes give
 * 2n characters.
 */
#include "qz_scanner/utils/hex.h"

namespace utils {

std::string ToHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace utils
