// FirefoxExtScanner: discovery and removal of Firefox extensions ("FIREFOX_EXT").
//
// Extensions are found by their manifests: a WebExtension's manifest.json, or the install
// manifest (RDF/XML) of the older kind. The scanner walks each configured directory below
// the home directory; an admitted packed extension (.xpi) has the first admitted member of
// the archive other than "manifest.json" read as its install manifest, or, when none is
// admitted, its "manifest.json"; an admitted manifest lying on disk (an unpacked
// extension's install.rdf or manifest.json) is read and its whole directory re-packed
// into a new .xpi in TempDir. A WebExtension's values are localised from the messages of
// its default locale inside it (utils/webext_locale.h). Each profile met by the walk (a
// folder holding extensions.json) also contributes the add-ons its extensions.json lists
// from outside the walked directories (installed for all users, by a package, through the
// registry), those shipped inside Firefox itself left out; each such add-on is read the
// same way, once however many profiles list it. Each extension becomes one result,
// hashed over the archive, that goes to the base's classification. At cleanup the file
// that stands for each infected extension (the .xpi, or the unpacked extension's manifest
// alone) is removed when it is at most 60 days old and lies inside a scan directory; an
// add-on installed elsewhere is never removed, its failure says why.
//
// An admitted entry or a listed add-on that yields no result (no manifest, an unreadable
// manifest, a broken archive) is reported ("SCANNER_ERROR", naming the file) and the
// walk goes on; only an error of the walk itself (a directory that cannot be listed, a
// configured directory that does not exist) ends the walk of its scan directory, and is
// only logged: the next directory is walked all the same. Only regular files are read: a
// link is reported as what it is, never read through. Cleanup failures are also reported.
//
// Everything read from disk is untrusted: a manifest (or messages file) is read up to
// kMaxInstallManifestSize bytes, an extensions.json up to kMaxExtensionsListSize, an
// archive member is never inflated past its declared size nor past that cap, and the XML
// parser never loads an external entity and refuses entity declarations.
//
// Tasks: startScan runs on the discovery task, doCleanup on the cleanup task; the walk
// keeps no state beyond one scan. Results belong to the base once handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz_scanner/platform/file_info.h"
#include "qz_scanner/scanner_base.h"
#include "qz_scanner/base/error.h"
#include "qz_scanner/utils/record.h"

namespace qz_scanner {

// An install manifest is a few kilobytes; anything larger is not one. The cap applies to
// a manifest on disk and to an archive member alike, before any of it is read.
inline constexpr int64_t kMaxInstallManifestSize = 1 << 20;

// A profile's extensions.json lists every add-on with its whole record (a few kilobytes
// each); a list larger than this is refused unread.
inline constexpr int64_t kMaxExtensionsListSize = 16 << 20;

// What an install manifest says about its extension (or a WebExtension's manifest.json,
// in the same shape: see parseWebExtManifest): the text of the direct children of
// the top-level "Description" elements, matched by local name with letter case,
// namespaces ignored. Sent to the backend as the result's Info.
struct FirefoxRDF {
  std::string About;  // attribute "about" of "Description"
  std::string Id;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Creator;
  std::vector<std::string> Developers;    // every "developer", in document order
  std::vector<std::string> Contributors;  // every "contributor", in document order
  std::string HomepageURL;
  std::string UpdateURL;

  bool operator==(const FirefoxRDF&) const = default;

  static constexpr std::string_view kTypeName = "qz_scanner.FirefoxRDF";
  static constexpr auto kFields = std::make_tuple(
      utils::Field("About", &FirefoxRDF::About), utils::Field("Id", &FirefoxRDF::Id),
      utils::Field("Name", &FirefoxRDF::Name), utils::Field("Version", &FirefoxRDF::Version),
      utils::Field("Description", &FirefoxRDF::Description), utils::Field("Creator", &FirefoxRDF::Creator),
      utils::Field("Developers", &FirefoxRDF::Developers), utils::Field("Contributors", &FirefoxRDF::Contributors),
      utils::Field("HomepageURL", &FirefoxRDF::HomepageURL), utils::Field("UpdateURL", &FirefoxRDF::UpdateURL));
};

// An element's name split at its namespace: Space is the namespace URI (empty for none).
struct XMLElementName {
  std::string Space;
  std::string Local;

  static constexpr std::string_view kTypeName = "qz_scanner.XMLElementName";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Space", &XMLElementName::Space), utils::Field("Local", &XMLElementName::Local));
};

// The install manifest's root: its name (local part "RDF", any namespace) and the merged
// top-level descriptions.
struct XMLFile {
  XMLElementName XMLName;
  FirefoxRDF Description;

  static constexpr std::string_view kTypeName = "qz_scanner.XMLFile";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("XMLName", &XMLFile::XMLName), utils::Field("Description", &XMLFile::Description));
};

// Parses an install manifest held in memory; pure, safe from any task. Fails when the
// document is not well-formed (namespaces included), its root's local name is not "RDF",
// it declares an encoding other than UTF-8, it declares any entity, or it refers to an
// entity that is not defined in it. No external entity or DTD is ever loaded.
base::Result<XMLFile> parseInstallManifest(std::string_view bytes);

// The Description of parseInstallManifest.
base::Result<FirefoxRDF> getFirefoxRDFFromXML(std::string_view bytes);

// What a WebExtension's manifest.json says, its values as written (not yet localised).
// Record.Id is browser_specific_settings.gecko.id, else applications.gecko.id, empty when
// neither is given; Name, Version, Description, Creator ("author"), HomepageURL
// ("homepage_url") and UpdateURL (gecko.update_url, looked for in the same two places in
// the same order, apart from the id); About is empty and the two lists stay empty, so that
// the backend reads both kinds of add-on alike. A member of another JSON type than text is
// taken as absent.
struct WebExtManifest {
  FirefoxRDF Record;
  std::string DefaultLocale;  // "default_locale"
};

// Parses a manifest.json held in memory; pure, safe from any task. Whole lines whose first
// non-blank characters are "//" are comments, as Firefox reads the file; a UTF-8 byte
// order mark is skipped. Fails when the text is not JSON or not an object.
base::Result<WebExtManifest> parseWebExtManifest(std::string_view bytes);

// The record sent for a WebExtension: Name, Description, Creator and HomepageURL with
// their "__MSG_" references resolved from `messagesJson` (the default locale's
// messages.json, "" when there is none), and `fallbackId` as Id when the manifest names
// none. Pure.
FirefoxRDF webExtRecord(const WebExtManifest& manifest, std::string_view fallbackId, std::string_view messagesJson);

// One add-on as a profile's extensions.json lists it (members "id", "type", "location",
// "path"; a member of another JSON type than text is taken as empty).
struct ListedAddon {
  std::string Id;
  std::string Type;
  std::string Location;
  std::string Path;

  bool operator==(const ListedAddon&) const = default;
};

// The add-ons of an extensions.json held in memory, in its order; pure. Fails when the text
// is not JSON, not an object, or its "addons" is not a list.
base::Result<std::vector<ListedAddon>> parseExtensionsList(std::string_view bytes);

// Whether a listed add-on is read from its own files: an extension (type "extension") with
// a path that is not shipped inside Firefox (the locations "app-builtin",
// "app-builtin-addons", "app-system-defaults" and "app-system-addons").
bool isReadableListedAddon(const ListedAddon& addon);

class FirefoxExtScanner : public MalwareScannerBase {
 public:
  explicit FirefoxExtScanner(config::ScannerConfigBase cfg)
      : MalwareScannerBase(ScannerType(api::FIREFOX_EXT), std::move(cfg)) {}

  // Logs "Starting firefox extension scan" and walks every scan directory. Returns when
  // every extension found has been handed to classification.
  void startScan() override;

  // Removes the file of every stored "INFECTED" result at most kMaxCleanupAgeSec old and
  // queues the record again as "CLEANUP_SUCCESS" or "CLEANUP_FAILURE"; failures and older
  // extensions are also reported (removeInfected of the base). Only a path inside one of
  // the scan directories is ever removed.
  void doCleanup() override;

  // The steps of the discovery, public for tests.

  // Walks each directory of GetScanDirectories in turn (utils::WalkTree); a walk that ends
  // with an error is logged and the next directory is walked. Then the add-ons listed by
  // the extensions.json files the walks met (processListedAddons).
  void findAndProcessExtensions();

  // The visit of one walked entry. The walk's error for it is returned, which ends the walk
  // of its scan directory; a failure of the entry itself is reported and the walk goes on.
  // A regular file named extensions.json is a profile's list, never an entry of its own:
  // its path is added to `lists` when that is given.
  base::Status processAndReport(const std::string& path, const platform::FileInfo& info,
                                const base::Status& walkError, std::vector<std::string>* lists = nullptr);

  // Reads each extensions.json of `lists` in turn and hands over, as results of the walk's
  // kind, the add-ons it lists that isReadableListedAddon admits and whose path lies
  // outside every scan directory; an add-on whose path an earlier list named is skipped.
  // A list or add-on that cannot be read is reported and the next one taken.
  void processListedAddons(const std::vector<std::string>& lists);

  // ".rdf" to processRDFFile, ".xpi" to processXPIFile (extension compared in lower case),
  // a file named manifest.json to processManifestJSONFile. An entry that is neither a
  // regular file nor a directory (a link) is refused unread. A null result (no error) is a
  // manifest.json beside an install.rdf that the walk reads instead.
  base::Result<SharedResult> processFile(const std::string& path, const platform::FileInfo& info);

  // The manifest of a packed extension: the first member other than "manifest.json"
  // admitted by ShouldScanFile (its stored name and declared size), read whole within its
  // declared size and the cap, as an install manifest; when no member is admitted, the
  // member "manifest.json" as a WebExtension's manifest, its Id defaulting to the archive's
  // name without ".xpi" (Firefox names a profile's archives by add-on id).
  base::Result<SharedResult> processXPIFile(const std::string& path);

  // An unpacked extension's manifest: read and parsed, then the directory holding it
  // packed into a new .xpi in TempDir, which becomes the result's UploadableFilePath.
  base::Result<SharedResult> processRDFFile(const std::string& path);

  // An unpacked WebExtension's manifest.json, read like processRDFFile; its Id defaults to
  // the name of the folder holding it, its messages are read from that folder.
  base::Result<SharedResult> processManifestJSONFile(const std::string& path);

  // A new "FIREFOX_EXT" result from a manifest's bytes (Id, Name and Info).
  static base::Result<SharedResult> processRDFFileContents(std::string_view bytes);

 private:
  // The WebExtension result of a manifest.json's bytes; `messagesAt` reads the extension's
  // file at a "/"-separated relative path (the messages), or fails.
  using ReadMember = std::function<base::Result<std::string>(const std::string& relativePath)>;
  static base::Result<SharedResult> processManifestJSONContents(std::string_view bytes, std::string_view fallbackId,
                                                                const ReadMember& messagesAt);

  // The result of a listed add-on at `path`: its archive, or its folder archived with its
  // manifest standing for it (install.rdf, else manifest.json); null when the archive is
  // larger than MaxFileSize. `filePath` and `info` are set to the file that stands for it.
  base::Result<SharedResult> processListedAddon(const std::string& path, platform::FileInfo& info,
                                                std::string& filePath);

  // Packs an unpacked extension's folder into a new .xpi in TempDir: the result's
  // UploadableFilePath and digests.
  base::Status repackExtensionDir(const SharedResult& result, const std::string& extensionDir) const;

  // Steps shared by walked and listed add-ons: the paths, age, digests and size of the
  // result, then the hand-over.
  void finishAndHandOver(const SharedResult& result, const std::string& path, const platform::FileInfo& info);

  // The removal of one infected extension's file, refused outside the scan directories
  // (utils::ConfinedPath: links and ".." resolved before the comparison) and for every
  // add-on found through a list.
  base::Status removeExtensionFile(const std::string& path) const;

  // The walk's add-ons (path, id), so that one a list names again, under whatever path, is
  // reported once. Only the discovery task touches it.
  std::vector<std::pair<std::string, std::string>> walkedAddons_;

  // The listed add-ons handed over (FilePath -> why it is never removed). Written by the
  // discovery task, read by the cleanup task, under listedMutex_.
  mutable base::Mutex listedMutex_;
  std::map<std::string, std::string> listedAddons_ GUARDED_BY(listedMutex_);
};

}  // namespace qz_scanner
