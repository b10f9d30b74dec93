// ChromeExtScanner: the "CHROME_EXT" scanner.
//
// Discovery reads the two preference files of every configured profile ("Secure
// Preferences", then "Preferences"), takes every extension entry whose directory exists,
// packs it into a ZIP archive in TempDir and hands a result carrying the archive's hashes
// to the classification of the base. A relative entry (below the profile's "Extensions")
// is packed as the directory that holds it, the id's directory with all versions, and
// only while it stays below "Extensions" once resolved on disk; an absolute entry (an
// unpacked extension) is packed as the directory it names. Cleanup removes the directory of every extension the
// backend asked to clean that is at most 60 days old, and only when it lies below a
// configured profile's "Extensions" directory.
//
// Reading is split from parsing: parseChromePreferences takes a preference file's text
// and returns its entries (no I/O); getExtensionsFromPrefFile reads the file, parses it
// and resolves each entry's directory on disk.
//
// Tasks: startScan (and discover) run on the scan phase's task, doCleanup on the cleanup
// phase's task; neither is called twice at once. The scanner has no state of its own
// beyond the base's result store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz_scanner/scanner_base.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/record.h"

namespace qz_scanner {

struct ChromeExtIDTag {
  static constexpr std::string_view kTypeName = "qz_scanner.ChromeExtID";
};
// An extension's identifier: the key of its entry in the preference file.
using ChromeExtID = utils::NamedText<ChromeExtIDTag>;

// The part of an entry's "manifest" that is read.
struct chromePrefFileManifest {
  std::string Name;
  std::string Description;
  std::string HomepageURL;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePrefFileManifest";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Name", &chromePrefFileManifest::Name, "name"),
                      utils::Field("Description", &chromePrefFileManifest::Description, "description"),
                      utils::Field("HomepageURL", &chromePrefFileManifest::HomepageURL, "homepage_url"));
};

// One extension entry as read from a preference file. InstallTimeStr is read but not used:
// an extension's age comes from its directory.
struct chromePrefFileExtInfo {
  bool FromWebstore = false;
  std::string InstallTimeStr;
  bool WasInstalledByDefault = false;
  chromePrefFileManifest Manifest;
  std::string Path;  // relative to the profile's "Extensions" directory, or absolute

  static constexpr std::string_view kTypeName = "qz_scanner.chromePrefFileExtInfo";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("FromWebstore", &chromePrefFileExtInfo::FromWebstore, "from_webstore"),
      utils::Field("InstallTimeStr", &chromePrefFileExtInfo::InstallTimeStr, "install_time"),
      utils::Field("WasInstalledByDefault", &chromePrefFileExtInfo::WasInstalledByDefault, "was_installed_by_default"),
      utils::Field("Manifest", &chromePrefFileExtInfo::Manifest), utils::Field("Path", &chromePrefFileExtInfo::Path, "path"));
};

// The details of one extension that go to the backend in a result's Info. The two lists
// are never filled and so are sent as null; extDirectoryPath is never sent.
struct ChromeExtensionInfo {
  ChromeExtID ExtId;
  std::vector<std::string> HostPermissions;
  std::string Description;
  std::string HomepageURL;
  std::string Name;
  std::vector<std::string> Permissions;
  bool WasInstalledByDefault = false;
  bool FromWebstore = false;
  std::string extDirectoryPath;  // the extension's directory; empty when it does not exist
  bool extPathIsAbsolute = false;  // the entry's path was absolute (an unpacked extension)

  static constexpr std::string_view kTypeName = "qz_scanner.ChromeExtensionInfo";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("ExtId", &ChromeExtensionInfo::ExtId),
      utils::Field("HostPermissions", &ChromeExtensionInfo::HostPermissions),
      utils::Field("Description", &ChromeExtensionInfo::Description),
      utils::Field("HomepageURL", &ChromeExtensionInfo::HomepageURL), utils::Field("Name", &ChromeExtensionInfo::Name),
      utils::Field("Permissions", &ChromeExtensionInfo::Permissions),
      utils::Field("WasInstalledByDefault", &ChromeExtensionInfo::WasInstalledByDefault),
      utils::Field("FromWebstore", &ChromeExtensionInfo::FromWebstore),
      utils::NotSent("extDirectoryPath", &ChromeExtensionInfo::extDirectoryPath),
      utils::NotSent("extPathIsAbsolute", &ChromeExtensionInfo::extPathIsAbsolute));
};

using ChromePrefEntries = std::map<ChromeExtID, chromePrefFileExtInfo>;
using ChromeExtensions = std::map<ChromeExtID, ChromeExtensionInfo>;

// Preference files larger than this are refused before they are read: Chrome's own stay
// far below it, and the whole text is held in memory while it is parsed.
inline constexpr int64_t kMaxPreferenceFileSize = int64_t{64} << 20;
// Documents nested deeper than this are refused while parsing; Chrome's preferences nest
// about a dozen levels.
inline constexpr int kMaxPreferenceDepth = 512;

// The extension entries of a preference file's text: the members of the object under
// "extensions" then "settings" (keys matched without regard to letter case), by id. Only
// those entries are kept in memory while parsing; all other content is skipped. Fails
// when the text is not JSON, nests deeper than kMaxPreferenceDepth, or any value read
// has the wrong JSON type; then no entry of the text is returned. A missing key leaves
// its field empty or false.
base::Result<ChromePrefEntries> parseChromePreferences(std::string_view text);

// The directory an entry's path names: an absolute path unchanged, a relative one below
// the profile's "Extensions" directory, joined and cleaned. Lexical only.
std::string chromeExtensionDirectory(std::string_view profileDir, std::string_view entryPath);

// The path cleanup may remove for an extension directory: utils::ConfinedPath of
// `filePath` (links and ".." of its directories resolved, its last element kept as it
// is), below the "Extensions" directory of one of `profileDirs`. Fails, naming the path.
base::Result<std::string> confinedExtensionPath(const std::string& filePath,
                                                const std::vector<std::string>& profileDirs);

// The directory archived for an entry of the profile `profileDir` whose directory is
// `extDir` (it exists). An absolute entry: `extDir` itself, the whole unpacked extension.
// A relative entry: `extDir` resolved on disk (links and "..") must lie strictly below the
// profile's "Extensions" directory, else the error says where it leads; its parent, the
// id's directory with every version, is archived (`extDir` itself when that parent is
// Extensions).
base::Result<std::string> chromeArchiveDirectory(const std::string& profileDir, const std::string& extDir,
                                                 bool entryIsAbsolute);

class ChromeExtScanner : public MalwareScannerBase {
 public:
  // Receives each result of the discovery, in the order found.
  using ResultSink = std::function<void(const SharedResult&)>;

  explicit ChromeExtScanner(config::ScannerConfigBase cfg)
      : MalwareScannerBase(ScannerType(api::CHROME_EXT), std::move(cfg)) {}

  // Logs the start and runs the discovery, handing every result to classifyScanResult.
  void startScan() override;

  // Removes the young infected extensions (removeInfected of the base), each the
  // directory confinedExtensionPath gives for its FilePath; queues each acted-on result
  // again as "SCANNER_DATA" with EventType "CLEANUP_SUCCESS" or "CLEANUP_FAILURE".
  void doCleanup() override;

  // The discovery with the hand-over left to the caller: both preference files of every
  // configured profile, in order; a file that fails is reported and the scan goes on.
  void discover(const ResultSink& sink);

  // One preference file: a missing file is skipped silently; a file that cannot be read
  // or parsed returns the error; every extension whose directory exists is archived
  // (chromeArchiveDirectory) and handed over to classifyScanResult. A relative entry that
  // leaves "Extensions" is reported, naming its path, and neither archived nor handed over.
  base::Status processPreferenceFile(const std::string& path);
  // The same, handing the results to `sink`.
  base::Status processPreferenceFile(const std::string& path, const ResultSink& sink);

  // Reads and parses a preference file and resolves each entry's directory; entries with
  // an empty path are left out, those whose directory does not exist get an empty
  // extDirectoryPath. Files above kMaxPreferenceFileSize are refused unread.
  base::Result<ChromeExtensions> getExtensionsFromPrefFile(const std::string& path);

  // Packs `dir` into a new ".zip" archive in TempDir and sets the result's Hashes,
  // FileSize and UploadableFilePath from it. On failure the result is left unchanged and
  // the error returned.
  base::Status archiveExtDir(api::ScannerResults& result, const std::string& dir);
};

}  // namespace qz_scanner
