// Read access to the system registry: the few key and value operations the system
// information needs (utils/windows.h), and the browsers' force-install lists
// (force_install.h). The interface follows the Windows registry's own
// rules so that the callers' buffer handling is the same on every platform:
//
//   - status codes are the Windows error numbers (kFileNotFound, kMoreData, ...);
//   - texts travel as UTF-16 code units, buffer sizes of names are counted in units,
//     buffer sizes of value data in bytes;
//   - key and value names compare without regard to ASCII letter case;
//   - a handle stays valid until CloseKey.
//
// SystemRegistry() is the platform's layer. On Windows it is the registry itself. On
// Linux (platform/linux/linux_registry.h) it answers the two keys the scanner reads from
// what the distribution provides: the product name from os-release and the installed web
// browsers from the desktop entries; every other key is "not found".
//
// A layer may be used from several tasks at once; its handles belong to the caller that
// opened them.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The predefined roots the scanner may open keys under.
enum class RegRoot : uint8_t {
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kCurrentUser,   // HKEY_CURRENT_USER
};

// The Windows error numbers a registry operation answers with.
enum class RegStatus : uint32_t {
  kSuccess = 0,
  kFileNotFound = 2,   // no such key or value
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kMoreData = 234,     // the caller's buffer is too small; the needed size is reported
  kNoMoreItems = 259,  // an enumeration index past the last sub-key
};

// Value types.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSZ = 1;
inline constexpr uint32_t kRegExpandSZ = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDWord = 4;
inline constexpr uint32_t kRegMultiSZ = 7;

// The longest key name, in UTF-16 units, without its terminating zero.
inline constexpr uint32_t kRegMaxKeyNameUnits = 255;

// An open key; 0 is never a valid handle.
using RegKeyHandle = uint64_t;

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens `subKey` (components separated by '\') below `root` for reading (KEY_READ) and
  // stores its handle in *key. kFileNotFound when there is no such key.
  virtual RegStatus OpenKey(RegRoot root, std::u16string_view subKey, RegKeyHandle* key) = 0;

  // Stores the number of direct sub-keys of `key` in *count.
  virtual RegStatus QuerySubKeyCount(RegKeyHandle key, uint32_t* count) = 0;

  // The name of the sub-key at `index` (enumeration order). *nameUnits holds the size of
  // `name` in UTF-16 units on entry; a name needs its length plus one for the terminating
  // zero. When it fits: the name and a zero are written, *nameUnits = the name's length
  // without the zero, kSuccess. When it does not: kMoreData, nothing promised about
  // `name`. kNoMoreItems when `index` is past the last sub-key.
  virtual RegStatus EnumSubKey(RegKeyHandle key, uint32_t index, char16_t* name, uint32_t* nameUnits) = 0;

  // Reads the value `valueName` of `key`. *type receives the value's type (also on
  // kMoreData). *dataBytes holds the size of `data` in bytes on entry. When the stored
  // data fits: copied as stored (a text is not given a terminating zero it was stored
  // without), *dataBytes = its size, kSuccess. When it does not: kMoreData and *dataBytes
  // = the size needed. With `data` null, *dataBytes = the size and kSuccess.
  // kFileNotFound when there is no such value.
  virtual RegStatus QueryValue(RegKeyHandle key, std::u16string_view valueName, uint32_t* type, uint8_t* data,
                               uint32_t* dataBytes) = 0;

  // Releases `key`.
  virtual RegStatus CloseKey(RegKeyHandle key) = 0;
};

// The platform's registry layer, living for the whole process.
Registry& SystemRegistry();

}  // namespace platform
