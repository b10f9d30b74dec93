// The registry layer on Windows: the registry itself, through advapi32.
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/platform/registry.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

// EnumSubKey hands a char16_t buffer to the wide-character call by reinterpret_cast, which holds
// only while both unit types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows texts are UTF-16 units");

// Undoes the cast in OpenKey: the HKEY travels as an integer handle through uintptr_t.
HKEY toHKEY(RegKeyHandle key) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(key)); }

// The Windows error number is carried over unchanged as the RegStatus value.
RegStatus toStatus(LSTATUS rc) { return static_cast<RegStatus>(static_cast<uint32_t>(rc)); }

class WindowsRegistry final : public Registry {
 public:
  RegStatus OpenKey(RegRoot root, std::u16string_view subKey, RegKeyHandle* key) override {
    // A null out-pointer is refused with kInvalidHandle before the registry is touched.
    if (key == nullptr) return RegStatus::kInvalidHandle;
    // Every root other than kLocalMachine opens under HKEY_CURRENT_USER.
    HKEY rootKey = root == RegRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::wstring name(subKey.begin(), subKey.end());  // the call wants a terminated text
    HKEY opened = nullptr;
    // Read access and no registry-view flag: a 64-bit program reads the native view.
    LSTATUS rc = RegOpenKeyExW(rootKey, name.c_str(), 0, KEY_READ, &opened);
    // On failure *key is left as the caller set it.
    if (rc != ERROR_SUCCESS) return toStatus(rc);
    *key = static_cast<RegKeyHandle>(reinterpret_cast<uintptr_t>(opened));
    return RegStatus::kSuccess;
  }

  RegStatus QuerySubKeyCount(RegKeyHandle key, uint32_t* count) override {
    if (count == nullptr) return RegStatus::kInvalidHandle;
    DWORD subKeys = 0;
    LSTATUS rc = RegQueryInfoKeyW(toHKEY(key), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return toStatus(rc);
    *count = subKeys;
    return RegStatus::kSuccess;
  }

  RegStatus EnumSubKey(RegKeyHandle key, uint32_t index, char16_t* name, uint32_t* nameUnits) override {
    if (nameUnits == nullptr) return RegStatus::kInvalidHandle;
    // In: the capacity of `name` in UTF-16 units; out: the length of the name written. A failing
    // index, such as one past the last subkey, leaves it unchanged.
    DWORD units = *nameUnits;
    LSTATUS rc = RegEnumKeyExW(toHKEY(key), index, reinterpret_cast<wchar_t*>(name), &units, nullptr, nullptr, nullptr,
                               nullptr);
    if (rc != ERROR_SUCCESS) return toStatus(rc);
    *nameUnits = units;
    return RegStatus::kSuccess;
  }

  RegStatus QueryValue(RegKeyHandle key, std::u16string_view valueName, uint32_t* type, uint8_t* data,
                       uint32_t* dataBytes) override {
    std::wstring name(valueName.begin(), valueName.end());
    DWORD valueType = 0;
    // With `data` null and a size given, the call only reports the size the value needs.
    DWORD bytes = dataBytes != nullptr ? *dataBytes : 0;
    LSTATUS rc = RegQueryValueExW(toHKEY(key), name.c_str(), nullptr, &valueType, data,
                                  dataBytes != nullptr ? &bytes : nullptr);
    // Type and size are also set on ERROR_MORE_DATA, so a caller can retry with a buffer of
    // *dataBytes bytes.
    if (type != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = valueType;
    if (dataBytes != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *dataBytes = bytes;
    return toStatus(rc);
  }

  RegStatus CloseKey(RegKeyHandle key) override { return toStatus(RegCloseKey(toHKEY(key))); }
};

}  // namespace

// One instance for the whole process, made on the first call.
Registry& SystemRegistry() {
  // Never destroyed: the statistics may be built while the process is ending.
  static base::NoDestructor<WindowsRegistry> registry;
  return *registry;
}

}  // namespace platform
