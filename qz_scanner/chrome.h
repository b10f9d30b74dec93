// ChromeExtScanner: the "CHROME_EXT" scanner, for every browser that keeps Chrome's
// profile layout (Chrome, Chromium, Edge, Brave, Vivaldi, Opera).
//
// Discovery reads the two preference files of every profile ("Secure Preferences", then
// "Preferences"): each configured directory, and, when it holds a "Local State" file (a
// browser's user-data folder), every profile that file lists. It takes every extension
// entry whose directory exists, packs it into a ZIP archive in TempDir and hands a result
// carrying the archive's hashes to the classification of the base. A relative entry (below
// the profile's "Extensions") is packed as the directory that holds it, the id's directory
// with all versions, and only while it stays below "Extensions" once resolved on disk; an
// absolute entry (an unpacked extension) is packed as the directory it names. An entry
// without a stored manifest is described by its directory's manifest.json; localised
// values come from the directory's messages.json. Cleanup removes the directory of every
// extension the backend asked to clean that is at most 60 days old, and only when it lies
// below the "Extensions" directory of a configured or discovered profile; one that a
// force-install policy lists is reported, since the browser installs it again.
//
// Reading is split from parsing: parseChromePreferences, parseChromeManifest,
// parseChromeLocalState and parseChromeForceInstallLists take a file's text and return
// records (no I/O); getExtensionsFromPrefFile reads the files, parses them and resolves
// each entry's directory on disk.
//
// Tasks: startScan (and discover) run on the scan phase's task, doCleanup on the cleanup
// phase's task; neither is called twice at once. Beyond the base's result store the
// scanner keeps the profiles the discovery scanned (profilesMutex_: a cleanup may start
// while a scan that outlived its phase still runs).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz_scanner/scanner_base.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/platform/force_install.h"
#include "qz_scanner/utils/record.h"

namespace qz_scanner {

struct ChromeExtIDTag {
  static constexpr std::string_view kTypeName = "qz_scanner.ChromeExtID";
};
// An extension's identifier: the key of its entry in the preference file.
using ChromeExtID = utils::NamedText<ChromeExtIDTag>;

// A manifest's list of texts ("permissions", "host_permissions"): its text values in
// order. Anything else the list holds (the objects of a Manifest V2 permission such as
// {"fileSystem": [...]}) is skipped, and a value that is not a list reads as none: the
// lists only describe an extension, they never decide whether it is found.
struct ManifestTexts {
  std::vector<std::string> texts;

  static constexpr std::string_view kTypeName = "qz_scanner.ManifestTexts";
  std::vector<std::string>& Underlying() { return texts; }
  const std::vector<std::string>& Underlying() const { return texts; }
  base::Status UnmarshalJSON(const utils::JSONValue& value);
};

// A manifest's "manifest_version": a whole number, 0 when absent or of another kind.
struct ManifestVersion {
  int64_t version = 0;

  static constexpr std::string_view kTypeName = "qz_scanner.ManifestVersion";
  int64_t& Underlying() { return version; }
  const int64_t& Underlying() const { return version; }
  base::Status UnmarshalJSON(const utils::JSONValue& value);
};

// The part of a manifest that is read: an entry's "manifest" in a preference file, or the
// manifest.json of an extension's directory.
struct chromePrefFileManifest {
  std::string Name;
  std::string Description;
  std::string HomepageURL;
  std::string DefaultLocale;
  ManifestVersion Version;
  ManifestTexts Permissions;
  ManifestTexts HostPermissions;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePrefFileManifest";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Name", &chromePrefFileManifest::Name, "name"),
                      utils::Field("Description", &chromePrefFileManifest::Description, "description"),
                      utils::Field("HomepageURL", &chromePrefFileManifest::HomepageURL, "homepage_url"),
                      utils::Field("DefaultLocale", &chromePrefFileManifest::DefaultLocale, "default_locale"),
                      utils::Field("Version", &chromePrefFileManifest::Version, "manifest_version"),
                      utils::Field("Permissions", &chromePrefFileManifest::Permissions, "permissions"),
                      utils::Field("HostPermissions", &chromePrefFileManifest::HostPermissions, "host_permissions"));
};

// One extension entry as read from a preference file. InstallTimeStr is read but not used:
// an extension's age comes from its directory.
struct chromePrefFileExtInfo {
  bool FromWebstore = false;
  std::string InstallTimeStr;
  bool WasInstalledByDefault = false;
  chromePrefFileManifest Manifest;
  std::string Path;  // relative to the profile's "Extensions" directory, or absolute
  // The entry holds a "manifest" object. An unpacked extension's entry has none: its
  // manifest is the manifest.json of its directory. Set by the parser, never read.
  bool HasManifest = false;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePrefFileExtInfo";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("FromWebstore", &chromePrefFileExtInfo::FromWebstore, "from_webstore"),
      utils::Field("InstallTimeStr", &chromePrefFileExtInfo::InstallTimeStr, "install_time"),
      utils::Field("WasInstalledByDefault", &chromePrefFileExtInfo::WasInstalledByDefault, "was_installed_by_default"),
      utils::Field("Manifest", &chromePrefFileExtInfo::Manifest), utils::Field("Path", &chromePrefFileExtInfo::Path, "path"),
      utils::NotSent("HasManifest", &chromePrefFileExtInfo::HasManifest));
};

// The details of one extension that go to the backend in a result's Info.
// extDirectoryPath is never sent. Permissions holds the manifest's "permissions" texts,
// HostPermissions its "host_permissions" and, for a manifest before version 3, the match
// patterns its "permissions" list holds (chromeSplitPermissions); an empty list is sent as
// null.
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

// The extension entries of a preference file's text: the members of the objects under
// "extensions" then "settings" and, for Opera, "opsettings" (keys matched without regard
// to letter case), by id; an id in both keeps its "settings" entry. Only
// those entries are kept in memory while parsing; all other content is skipped. Fails
// when the text is not JSON, nests deeper than kMaxPreferenceDepth, or any value read
// has the wrong JSON type; then no entry of the text is returned. A missing key leaves
// its field empty or false.
base::Result<ChromePrefEntries> parseChromePreferences(std::string_view text);

// Manifests (manifest.json) larger than this are refused unread; so are the messages of a
// locale (messages.json). Chrome's own limit for what it installs is far beyond what
// any of them holds, and the whole text is held while it is parsed.
inline constexpr int64_t kMaxManifestFileSize = int64_t{4} << 20;

// The fields of chromePrefFileManifest read from an extension directory's manifest.json
// text, by the rules of parseChromePreferences. Fails when the text is not a JSON object,
// nests deeper than kMaxPreferenceDepth or a text field holds another kind.
base::Result<chromePrefFileManifest> parseChromeManifest(std::string_view text);

// Whether `text` is a match pattern: "<all_urls>", or <scheme>://<host><path> with the
// scheme "*", "http", "https", "file", "ftp", "ws", "wss", "urn", "chrome",
// "chrome-extension" or "filesystem", and a path that starts with "/" (a host may be
// empty: "file:///*").
bool isChromeMatchPattern(std::string_view text);

// The two lists of ChromeExtensionInfo from a manifest: "permissions" texts into
// `permissions`, "host_permissions" into `hostPermissions`; before Manifest version 3
// (a "manifest_version" below 3 or none), the match patterns of "permissions" go to
// `hostPermissions` after its own entries. Order is kept; nothing is removed twice.
void chromeSplitPermissions(const chromePrefFileManifest& manifest, std::vector<std::string>& permissions,
                            std::vector<std::string>& hostPermissions);

// Whether the manifest's name, description or homepage is a localised value ("__MSG_").
bool chromeManifestNeedsMessages(const chromePrefFileManifest& manifest);

// What a browser's "Local State" text lists as its profiles.
struct ChromeLocalStateProfiles {
  std::vector<std::string> profiles;  // the member names of profile.info_cache, in byte order
  std::vector<std::string> refused;   // the names that are not a plain folder name
};

// The profiles of a "Local State" text: the member names of the object under "profile"
// then "info_cache" (keys matched without regard to letter case). A name is a profile
// only when it is a plain folder name, a direct child of the user-data folder: not empty,
// not "." or "..", with no path separator, drive, or NUL; the others are refused. Fails
// when the text is not JSON, nests deeper than kMaxPreferenceDepth, or "profile" or
// "info_cache" is not an object.
base::Result<ChromeLocalStateProfiles> parseChromeLocalState(std::string_view text);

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

// The extensions the force-install lists name, each with the first list naming it
// (ForceInstallList::policy), and the policy files that are not JSON.
struct ChromeForceInstalled {
  std::map<std::string, std::string> byId;
  std::vector<base::Error> errors;
};

// The ids of force-install lists: an entry's text up to its first ";" (the update URL
// follows); a policy file's "ExtensionInstallForcelist" texts (other members and kinds
// are skipped).
ChromeForceInstalled parseChromeForceInstallLists(const std::vector<platform::ForceInstallList>& lists);

class ChromeExtScanner : public MalwareScannerBase {
 public:
  explicit ChromeExtScanner(config::ScannerConfigBase cfg)
      : MalwareScannerBase(ScannerType(api::CHROME_EXT), std::move(cfg)) {}

  // Logs the start and runs the discovery, whose results go on to classification.
  void startScan() override;

  // Removes the young infected extensions (removeInfected of the base), each the
  // directory confinedExtensionPath gives for its FilePath, below a configured profile or
  // one the discovery found; queues each acted-on result again as "SCANNER_DATA" with
  // EventType "CLEANUP_SUCCESS" or "CLEANUP_FAILURE". A removed extension that a
  // force-install policy lists (platform/force_install.h) is reported: the browser will
  // install it again.
  void doCleanup() override;

  // Where doCleanup reads the force-install policies; the platform's own places unless a
  // test sets others. Call before the scan starts.
  void setForceInstallPlaces(platform::ForceInstallPlaces places) { forceInstallPlaces_ = std::move(places); }

  // The discovery: both preference files of every profile of profileDirectories, in
  // order, each result handed over (handOverResult) in the order found; a file that fails
  // is reported and the scan goes on.
  void discover();

  // The profiles to scan: each configured directory, followed, when it holds a "Local
  // State" file (a browser's user-data folder), by every existing profile folder that file
  // lists (parseChromeLocalState), in name order. A folder met twice is scanned once, at
  // its first place. A configured directory is always a profile of its own (Opera keeps
  // its "Local State" in its profile). A "Local State" that cannot be read or parsed, a
  // listed name that is not a plain folder name and a listed profile that is a link are
  // reported; a missing one is not.
  std::vector<std::string> profileDirectories();

  // One preference file: a missing file is skipped silently; a file that cannot be read
  // or parsed returns the error; every extension whose directory exists is archived
  // (chromeArchiveDirectory) and handed over (handOverResult). A relative entry that
  // leaves "Extensions" is reported, naming its path, and neither archived nor handed over.
  base::Status processPreferenceFile(const std::string& path);

  // Reads and parses a preference file and resolves each entry's directory; entries with
  // an empty path are left out, those whose directory does not exist get an empty
  // extDirectoryPath. Files above kMaxPreferenceFileSize are refused unread.
  base::Result<ChromeExtensions> getExtensionsFromPrefFile(const std::string& path);

  // Packs `dir` into a new ".zip" archive in TempDir and sets the result's Hashes,
  // FileSize and UploadableFilePath from it. On failure the result is left unchanged and
  // the error returned.
  base::Status archiveExtDir(api::ScannerResults& result, const std::string& dir);

 private:
  // Fills the name, description, homepage and the two lists of `info` from the manifest:
  // the entry's own, or the directory's manifest.json when the entry has none, with
  // localised values resolved from the directory's messages.json. A manifest.json or
  // messages.json that cannot be read or parsed is reported, naming the file.
  void describeExtension(ChromeExtensionInfo& info, chromePrefFileExtInfo& entry);

  platform::ForceInstallPlaces forceInstallPlaces_ = platform::DefaultForceInstallPlaces();
  base::Mutex profilesMutex_;
  std::vector<std::string> scannedProfiles_ GUARDED_BY(profilesMutex_);  // what discover scanned
};

}  // namespace qz_scanner
