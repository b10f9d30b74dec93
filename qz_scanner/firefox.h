// FirefoxExtScanner: discovery and removal of Firefox extensions ("FIREFOX_EXT").
//
// Extensions are found by their install manifests (RDF/XML). The scanner walks each
// configured directory below the home directory; an admitted packed extension (.xpi) has
// the first admitted member of the archive read as its manifest, and an admitted manifest
// lying on disk (an unpacked extension) is read and its whole directory re-packed into a
// new .xpi in TempDir. Each extension becomes one result, hashed over the archive, that
// goes to the base's classification. At cleanup the file that stands for each infected
// extension (the .xpi, or the unpacked extension's manifest alone) is removed when it is
// at most 60 days old.
//
// Discovery failures only go to the log. A failed entry (an .xpi without install.rdf, as
// every current add-on is; an unreadable manifest; a broken archive) concerns only itself
// and the walk goes on; only an error of the walk itself (a directory that cannot be
// listed) ends the walk of its scan directory, and the next one is walked all the same.
// Only regular files are read: a link is reported as what it is, never read through.
// Cleanup failures are also reported to the backend.
//
// Everything read from disk is untrusted: a manifest is read up to kMaxInstallManifestSize
// bytes, an archive member is never inflated past its declared size nor past that cap, and
// the XML parser never loads an external entity and refuses entity declarations.
//
// Tasks: startScan runs on the discovery task, doCleanup on the cleanup task; the walk
// keeps no state of its own. Results belong to the base once handed over.
#pragma once

#include <cstdint>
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

// What an install manifest says about its extension: the text of the direct children of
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
  // with an error is logged and the next directory is walked.
  void findAndProcessExtensions();

  // The visit of one walked entry. The walk's error for it is returned, which ends the walk
  // of its scan directory; a failure of the entry itself is logged and the walk goes on.
  base::Status processAndReport(const std::string& path, const platform::FileInfo& info,
                                const base::Status& walkError);

  // ".rdf" to processRDFFile, ".xpi" to processXPIFile (extension compared in lower case).
  // An entry that is neither a regular file nor a directory (a link) is refused unread.
  base::Result<SharedResult> processFile(const std::string& path, const platform::FileInfo& info);

  // The manifest of a packed extension: the first member admitted by ShouldScanFile (its
  // stored name and declared size), read whole within its declared size and the cap.
  base::Result<SharedResult> processXPIFile(const std::string& path);

  // An unpacked extension's manifest: read and parsed, then the directory holding it
  // packed into a new .xpi in TempDir, which becomes the result's UploadableFilePath.
  base::Result<SharedResult> processRDFFile(const std::string& path);

  // A new "FIREFOX_EXT" result from a manifest's bytes (Id, Name and Info).
  static base::Result<SharedResult> processRDFFileContents(std::string_view bytes);

 protected:
  // Where the walk hands each found extension: classification. A test scanner catches the
  // results here instead of posting them.
  virtual void handOverResult(const SharedResult& result) { classifyScanResult(result); }

 private:
  // The removal of one infected extension's file, refused outside the scan directories
  // (utils::ConfinedPath: links and ".." resolved before the comparison).
  base::Status removeExtensionFile(const std::string& path) const;
};

}  // namespace qz_scanner
