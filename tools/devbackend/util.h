// Small helpers of the development backend: capped file reads, digests, time stamps, and
// the query-string and JSON lookups that the request handlers share. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz_scanner/base/error.h"

namespace devbackend {

// Reads a whole file; refuses files larger than `cap` bytes. The error names the path only.
base::Result<std::string> ReadFileCapped(const std::string& path, size_t cap);

// Lower-case hexadecimal MD5 of the bytes.
std::string Md5Hex(std::string_view bytes);

// MD5 of the bytes a gzip stream inflates to, computed while inflating in small pieces;
// none when the bytes are not one complete gzip stream.
std::optional<std::string> GunzipMd5Hex(std::string_view bytes);

// The current UTC time as 2024-05-01T12:00:00.123Z.
std::string NowISO8601();

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The member of an object whose key equals `key`, an exact match first, then one without
// regard to letter case (the way the scanner reads JSON); null when absent or not an object.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object, std::string_view key);

// The member's text, or none when it is absent or not a string.
std::optional<std::string> MemberText(const nlohmann::ordered_json& object, std::string_view key);

// The raw query with the value of every access_token pair replaced by "***", so that the
// credential is never stored while the keys, their order and their encoding are kept.
std::string MaskAccessToken(std::string_view rawQuery);

// The decoded keys of a raw query, in the order received.
std::vector<std::string> QueryKeys(std::string_view rawQuery);

// Percent-decoding of one query component, "+" read as a blank.
std::string DecodeQueryComponent(std::string_view text);

// Compares without an early exit, so that the time taken does not tell how much matched.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace devbackend
