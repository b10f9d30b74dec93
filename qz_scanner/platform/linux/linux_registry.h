// The Linux registry layer: the two HKEY_LOCAL_MACHINE keys the system information reads,
// answered from what a Linux distribution provides.
//
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion
//       no sub-keys; value "ProductName" (REG_SZ, stored with its terminating zero) =
//       the unquoted PRETTY_NAME of the first os-release file that exists; no such value
//       when none exists or none sets PRETTY_NAME.
//   SOFTWARE\Clients\StartMenuInternet
//       no values; one sub-key per installed web browser: every desktop entry
//       "<name>.desktop" directly in an applications/ folder of the XDG data directories
//       whose [Desktop Entry] group lists WebBrowser in Categories. The sub-key's name
//       is <name>. As desktop entries go, the first directory that holds a given file
//       name decides for it, so a user's own copy (marked Hidden=true, or without
//       WebBrowser) hides the system's. Names are listed once each, in byte order.
//
// Every other key, and every key under another root, is "not found". What a key holds is
// read when it is opened; an open handle keeps that snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/platform/registry.h"

namespace platform {

// Where the layer reads from.
struct LinuxRegistrySources {
  std::vector<std::string> osReleaseFiles;  // the first that exists is read
  std::vector<std::string> dataDirs;        // XDG data directories, most important first
};

// The sources of the running system: /etc/os-release, then /usr/lib/os-release;
// $XDG_DATA_HOME (else ~/.local/share), then each directory of $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share). Relative and empty entries are ignored, repeated
// ones kept once.
LinuxRegistrySources LinuxRegistrySourcesFromEnvironment();

// The unquoted value of the last PRETTY_NAME assignment of an os-release text; nullopt
// when there is none. "..." undoes the backslash escapes \" \\ \$ \` ; '...' is literal.
std::optional<std::string> ParseOSReleasePrettyName(std::string_view text);

// What the [Desktop Entry] group of a desktop entry file says.
struct DesktopEntryFacts {
  bool webBrowser = false;  // Categories lists WebBrowser
  bool hidden = false;      // Hidden=true: the entry counts as deleted
};
DesktopEntryFacts ParseDesktopEntry(std::string_view text);

// The installed browsers' names as StartMenuInternet lists them.
std::vector<std::string> ListWebBrowserDesktopEntries(const std::vector<std::string>& dataDirs);

class LinuxRegistry final : public Registry {
 public:
  // Reads the running system's sources anew at each OpenKey.
  LinuxRegistry() = default;
  // Reads the given sources (tests point them at a scratch directory).
  explicit LinuxRegistry(LinuxRegistrySources sources) : sources_(std::move(sources)) {}

  RegStatus OpenKey(RegRoot root, std::u16string_view subKey, RegKeyHandle* key) override;
  RegStatus QuerySubKeyCount(RegKeyHandle key, uint32_t* count) override;
  RegStatus EnumSubKey(RegKeyHandle key, uint32_t index, char16_t* name, uint32_t* nameUnits) override;
  RegStatus QueryValue(RegKeyHandle key, std::u16string_view valueName, uint32_t* type, uint8_t* data,
                       uint32_t* dataBytes) override;
  RegStatus CloseKey(RegKeyHandle key) override;

 private:
  struct Value {
    std::u16string name;
    uint32_t type = kRegNone;
    std::string data;  // the stored bytes
  };
  struct OpenedKey {
    std::vector<std::u16string> subKeys;
    std::vector<Value> values;
  };

  std::optional<LinuxRegistrySources> sources_;
  base::Mutex mu_;
  std::map<RegKeyHandle, OpenedKey> open_ GUARDED_BY(mu_);
  RegKeyHandle nextHandle_ GUARDED_BY(mu_) = 1;
};

}  // namespace platform
