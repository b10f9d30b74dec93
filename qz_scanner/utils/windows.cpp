#include "qz_scanner/utils/windows.h"

#include <algorithm>

namespace utils {

namespace {

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Error regError(std::string_view what, platform::RegStatus status) {
  std::string text = "registry: ";
  text += what;
  text += ": ";
  text += RegStatusText(status);
  return Error(std::move(text));
}

}  // namespace

std::string RegStatusText(platform::RegStatus status) {
  switch (status) {
    case platform::RegStatus::kSuccess:
      return "success";
    case platform::RegStatus::kFileNotFound:
      return "not found";
    case platform::RegStatus::kAccessDenied:
      return "access denied";
    case platform::RegStatus::kInvalidHandle:
      return "invalid handle";
    case platform::RegStatus::kMoreData:
      return "the buffer is too small";
    case platform::RegStatus::kNoMoreItems:
      return "no more items";
  }
  return "error " + std::to_string(static_cast<uint32_t>(status));
}

std::string UTF16ToString(std::span<const char16_t> units) {
  auto end = std::find(units.begin(), units.end(), u'\0');
  std::string out;
  out.reserve(static_cast<size_t>(end - units.begin()));
  for (auto it = units.begin(); it != end; ++it) {
    char32_t unit = *it;
    if (unit >= 0xD800 && unit <= 0xDBFF && it + 1 != end && it[1] >= 0xDC00 && it[1] <= 0xDFFF) {
      char32_t low = *++it;
      appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, unit);
    }
  }
  return out;
}

std::u16string StringToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
      char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        len = 3;
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

Result<platform::RegKeyHandle> winReadOpenRegKeyHandle(platform::Registry& registry, platform::RegRoot root,
                                                       std::string_view subKey) {
  platform::RegKeyHandle key = 0;
  auto status = registry.OpenKey(root, StringToUTF16(subKey), &key);
  if (status != platform::RegStatus::kSuccess) return Fail(regError("cannot open key " + std::string(subKey), status));
  return key;
}

Result<uint32_t> winRegKeyGetNumChildren(platform::Registry& registry, platform::RegKeyHandle key) {
  uint32_t count = 0;
  auto status = registry.QuerySubKeyCount(key, &count);
  if (status != platform::RegStatus::kSuccess) return Fail(regError("cannot count the sub-keys", status));
  return count;
}

Result<std::string> winRegKeyGetChildKeyName(platform::Registry& registry, platform::RegKeyHandle key,
                                             uint32_t index) {
  char16_t name[kRegKeyNameBufferUnits] = {};
  uint32_t nameUnits = kRegKeyNameBufferUnits;
  auto status = registry.EnumSubKey(key, index, name, &nameUnits);
  if (status != platform::RegStatus::kSuccess)
    return Fail(regError("cannot read the name of sub-key " + std::to_string(index), status));
  return UTF16ToString(name);
}

Result<uint32_t> winReadRegKeyValue(platform::Registry& registry, platform::RegKeyHandle key,
                                    std::string_view valueName, std::span<char16_t> buffer) {
  uint32_t type = platform::kRegNone;
  auto dataBytes = static_cast<uint32_t>(buffer.size_bytes());
  // Registry data is bytes; the buffer's units are written through unsigned char, which
  // may alias them.
  auto status = registry.QueryValue(key, StringToUTF16(valueName), &type, reinterpret_cast<uint8_t*>(buffer.data()),
                                    &dataBytes);
  if (status != platform::RegStatus::kSuccess)
    return Fail(regError("cannot read value " + std::string(valueName), status));
  return type;
}

}  // namespace utils
