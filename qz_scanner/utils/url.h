// Form and query encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Form values: each key with its values, in key order.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Keys in sorted order, keys and values percent-encoded with a space as "+", pairs joined
// by "&" (so the credential's "|" is sent as %7C and a list's "," as %2C).
std::string EncodeForm(const FormValues& values);

// Percent-encoding of one key or value: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

// Percent-encoding of one path segment (RFC 3986): letters, digits and "-_.~" stay, every
// other byte %XX, a space %20 ("+" in a path is a plus sign, and "/" would split the
// segment).
std::string PathEscape(std::string_view text);

}  // namespace utils
