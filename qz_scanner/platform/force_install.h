// The force-install policies of the Chrome-family browsers ("ExtensionInstallForcelist"):
// the extensions an administrator, or whoever can write the machine's policies, makes the
// browser install and keep installed. An extension removed while such a list names it is
// installed again at the browser's next start.
//
// Where the lists live:
//   - Windows: the key "ExtensionInstallForcelist" below each browser's policy key
//     (SOFTWARE\Policies\Google\Chrome, ...\Microsoft\Edge, ...\BraveSoftware\Brave,
//     ...\Chromium) in HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, one text value per entry
//     under the names "1", "2", ...;
//   - Linux: the managed-policy JSON files (*.json) of /etc/opt/chrome/policies/managed and
//     /etc/chromium/policies/managed, each an object whose "ExtensionInstallForcelist" is a
//     list of texts.
// An entry is "<id>;<update url>" or just "<id>". This layer reads where the lists are and
// hands over their texts; the JSON of a policy file is parsed above it.
//
// ReadForceInstallLists is portable and may run on any task; it reads the places it is
// given, so that tests hand it their own folders and an in-memory registry.
#pragma once

#include <string>
#include <vector>

#include "qz_scanner/base/error.h"
#include "qz_scanner/platform/registry.h"

namespace platform {

// Where ReadForceInstallLists looks.
struct ForceInstallPlaces {
  std::vector<std::string> policyDirs;     // folders of managed-policy JSON files
  std::vector<std::u16string> policyKeys;  // keys, below both roots, that hold "ExtensionInstallForcelist"
  Registry* registry = nullptr;            // the registry the keys are read from; SystemRegistry() when null
};

// One force-install list as it is stored.
struct ForceInstallList {
  // Where it is, as a person would name it: a registry key's full name
  // ("HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Google\Chrome\ExtensionInstallForcelist") or a
  // policy file's path.
  std::string policy;
  std::vector<std::string> entries;  // a registry list: its text values, by number
  std::string document;              // a policy file: its whole JSON text
};

// What ReadForceInstallLists found, and what it could not read.
struct ForceInstallRead {
  std::vector<ForceInstallList> lists;
  std::vector<base::Error> errors;
};

// Policy files larger than this are refused unread (they hold a few lists of ids).
inline constexpr uint64_t kMaxPolicyFileSize = uint64_t{1} << 20;
// A registry list is read by value names "1", "2", ...; it ends after this many names in a
// row are missing, so that a gap (a removed entry) does not hide the entries after it.
inline constexpr uint32_t kMaxForceInstallNameGap = 64;

// The platform's own places: the registry keys above on Windows, the two policy folders on
// Linux.
ForceInstallPlaces DefaultForceInstallPlaces();

// Reads every list of `places`: the "*.json" files of each folder in name order (a missing
// folder is skipped), then each key below HKEY_LOCAL_MACHINE, then below HKEY_CURRENT_USER.
// A missing key or value is no error; a file or value that cannot be read is, and the
// others are still read.
ForceInstallRead ReadForceInstallLists(const ForceInstallPlaces& places);

}  // namespace platform
