/*
 * Percent-encodes text for URL queries and paths, and joins form values into one query string;
 * both escapes share one encoder that differs only in how a space is written.
 */
#include "qz_scanner/utils/url.h"

#include <cctype>

namespace utils {

namespace {

// Unreserved bytes stay, every other byte is %XX; a space becomes `space` when it is given.
std::string percentEncode(std::string_view text, const char* space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space != nullptr) {
      out += space;
    } else {
      out += '%';
      // unsigned char keeps c >> 4 in 0..15 even for bytes above 0x7F; '|' (0x7C) gives %7C.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return percentEncode(text, "+"); }

std::string PathEscape(std::string_view text) { return percentEncode(text, nullptr); }

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      // '&' goes before every pair but the first, so an empty map, or keys with empty lists, give
      // an empty string.
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace utils
