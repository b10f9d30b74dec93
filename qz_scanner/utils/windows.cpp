/*
 * Registry helpers that call the platform registry layer and turn its status codes into base
 * errors. Each operation converts names between UTF-8 and UTF-16, makes one registry call and
 * fails with "registry: <what>: <status text>" when the status is not success. Name and value
 * buffers are decoded up to their first zero unit by UTF16ToString.
 */
#include "qz_scanner/utils/windows.h"

#include "qz_scanner/platform/utf16.h"

#include <algorithm>

namespace utils {

namespace {

base::Error regError(std::string_view what, platform::RegStatus status) {
  std::string text = "registry: ";
  text += what;
  text += ": ";
  text += RegStatusText(status);
  return base::Error(std::move(text));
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
  // Statuses the switch does not list fall through to their number, for example "error 87".
  return "error " + std::to_string(static_cast<uint32_t>(status));
}

std::string UTF16ToString(std::span<const char16_t> units) {
  // When there is no zero unit, end is units.end() and the whole span is decoded.
  auto end = std::find(units.begin(), units.end(), u'\0');
  return platform::UTF16ToUTF8(std::u16string_view(units.data(), static_cast<size_t>(end - units.begin())));
}

base::Result<platform::RegKeyHandle> winReadOpenRegKeyHandle(platform::Registry& registry, platform::RegRoot root,
                                                             std::string_view subKey) {
  // The handle is handed back only on success; on failure the caller gets no handle to close.
  platform::RegKeyHandle key = 0;
  auto status = registry.OpenKey(root, platform::UTF8ToUTF16(subKey), &key);
  if (status != platform::RegStatus::kSuccess) return base::Fail(regError("cannot open key " + std::string(subKey), status));
  return key;
}

base::Result<uint32_t> winRegKeyGetNumChildren(platform::Registry& registry, platform::RegKeyHandle key) {
  uint32_t count = 0;
  auto status = registry.QuerySubKeyCount(key, &count);
  if (status != platform::RegStatus::kSuccess) return base::Fail(regError("cannot count the sub-keys", status));
  return count;
}

base::Result<std::string> winRegKeyGetChildKeyName(platform::Registry& registry, platform::RegKeyHandle key,
                                                   uint32_t index) {
  // The buffer starts zeroed, so decoding stops where the written name ends rather than running
  // over leftover units.
  char16_t name[kRegKeyNameBufferUnits] = {};
  uint32_t nameUnits = kRegKeyNameBufferUnits;
  auto status = registry.EnumSubKey(key, index, name, &nameUnits);
  if (status != platform::RegStatus::kSuccess)
    return base::Fail(regError("cannot read the name of sub-key " + std::to_string(index), status));
  return UTF16ToString(name);
}

base::Result<uint32_t> winReadRegKeyValue(platform::Registry& registry, platform::RegKeyHandle key,
                                          std::string_view valueName, std::span<char16_t> buffer) {
  // The type keeps kRegNone unless the query reports one; it is what the caller checks for REG_SZ.
  uint32_t type = platform::kRegNone;
  // The size is offered in bytes: the 128-unit value buffer gives 256. The number of bytes
  // actually written is not returned, so callers rely on the terminating zero.
  auto dataBytes = static_cast<uint32_t>(buffer.size_bytes());
  // Registry data is bytes; the buffer's units are written through unsigned char, which
  // may alias them.
  auto status = registry.QueryValue(key, platform::UTF8ToUTF16(valueName), &type, reinterpret_cast<uint8_t*>(buffer.data()),
                                    &dataBytes);
  if (status != platform::RegStatus::kSuccess)
    return base::Fail(regError("cannot read value " + std::string(valueName), status));
  return type;
}

}  // namespace utils
