#include "qz_scanner/firefox.h"

#include <expat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "qz_scanner/api/api.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/file_tests.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/temp_files.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/zip_reader.h"
#include "qz_scanner/utils/zip_writer.h"

namespace qz_scanner {
namespace {

// ---------------------------------------------------------------------------------------
// Install manifest parsing
//
// Expat with namespace processing: element and attribute names arrive as
// "<namespace URI><kNamespaceSeparator><local name>", or as the bare local name when they
// have no namespace. A newline can't occur in either part (attribute values, where URIs
// come from, have their newlines normalised to spaces), so the last one splits them.

constexpr XML_Char kNamespaceSeparator = '\n';

std::string_view localPart(const XML_Char* name) {
  std::string_view n(name);
  size_t at = n.rfind(kNamespaceSeparator);
  return at == std::string_view::npos ? n : n.substr(at + 1);
}

std::string_view namespacePart(const XML_Char* name) {
  std::string_view n(name);
  size_t at = n.rfind(kNamespaceSeparator);
  return at == std::string_view::npos ? std::string_view() : n.substr(0, at);
}

// The state of one parse. Depth 1 is the root, 2 its children ("Description"), 3 the
// fields of a top-level description; deeper elements are skipped, text included.
struct ManifestParse {
  XML_Parser parser = nullptr;
  XMLFile file;
  int depth = 0;
  bool inDescription = false;                     // a top-level "Description" is open
  std::string* textField = nullptr;               // the depth-3 text field being read
  std::vector<std::string>* listField = nullptr;  // or the list it adds to
  bool readingField = false;
  std::string text;
  std::optional<base::Error> failure;  // why a handler stopped the parser

  void fail(std::string message) {
    if (!failure) failure = base::Error(std::move(message));
    XML_StopParser(parser, XML_FALSE);
  }
};

ManifestParse& state(void* userData) { return *static_cast<ManifestParse*>(userData); }

void XMLCALL onStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
  ManifestParse& s = state(userData);
  ++s.depth;
  std::string_view local = localPart(name);
  if (s.depth == 1) {
    s.file.XMLName = XMLElementName{std::string(namespacePart(name)), std::string(local)};
    if (local != "RDF") s.fail("expected element type <RDF> but have <" + std::string(local) + ">");
    return;
  }
  if (s.depth == 2) {
    if (local != "Description") return;
    s.inDescription = true;
    for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
      if (localPart(a[0]) == "about") s.file.Description.About = a[1];
    }
    return;
  }
  if (s.depth != 3 || !s.inDescription) return;
  FirefoxRDF& rdf = s.file.Description;
  s.textField = nullptr;
  s.listField = nullptr;
  if (local == "id") {
    s.textField = &rdf.Id;
  } else if (local == "name") {
    s.textField = &rdf.Name;
  } else if (local == "version") {
    s.textField = &rdf.Version;
  } else if (local == "description") {
    s.textField = &rdf.Description;
  } else if (local == "creator") {
    s.textField = &rdf.Creator;
  } else if (local == "developer") {
    s.listField = &rdf.Developers;
  } else if (local == "contributor") {
    s.listField = &rdf.Contributors;
  } else if (local == "homepageURL") {
    s.textField = &rdf.HomepageURL;
  } else if (local == "updateURL") {
    s.textField = &rdf.UpdateURL;
  }
  s.readingField = s.textField != nullptr || s.listField != nullptr;
  s.text.clear();
}

void XMLCALL onEndElement(void* userData, const XML_Char* /*name*/) {
  ManifestParse& s = state(userData);
  if (s.depth == 3 && s.readingField) {
    // A repeated text element overwrites the earlier one; a list element adds to the list.
    if (s.textField != nullptr) *s.textField = std::move(s.text);
    if (s.listField != nullptr) s.listField->push_back(std::move(s.text));
    s.text.clear();
    s.readingField = false;
  } else if (s.depth == 2) {
    s.inDescription = false;
  }
  --s.depth;
}

void XMLCALL onCharacterData(void* userData, const XML_Char* data, int len) {
  ManifestParse& s = state(userData);
  // Only the field's own text: the text of elements nested inside it is not part of it.
  if (s.depth == 3 && s.readingField) s.text.append(data, static_cast<size_t>(len));
}

void XMLCALL onXmlDecl(void* userData, const XML_Char* /*version*/, const XML_Char* encoding, int /*standalone*/) {
  if (encoding == nullptr) return;
  if (utils::LowerASCII(encoding) != "utf-8")
    state(userData).fail(std::string("unsupported encoding \"") + encoding + "\": install manifests are read as UTF-8");
}

// Entity declarations are refused outright: a manifest has no use for them, and refusing
// them removes exponential expansion and every way to name an outside resource.
void XMLCALL onEntityDecl(void* userData, const XML_Char* entityName, int /*isParameterEntity*/,
                          const XML_Char* /*value*/, int /*valueLength*/, const XML_Char* /*base*/,
                          const XML_Char* /*systemId*/, const XML_Char* /*publicId*/,
                          const XML_Char* /*notationName*/) {
  state(userData).fail(std::string("entity declaration \"") + entityName + "\" refused in an install manifest");
}

// A reference to an entity whose declaration was not read (one in an external DTD, which
// is never loaded) would silently vanish from the text: refuse the document instead.
void XMLCALL onSkippedEntity(void* userData, const XML_Char* entityName, int /*isParameterEntity*/) {
  state(userData).fail(std::string("reference to undeclared entity \"") + entityName + "\" in an install manifest");
}

// Never called while entity declarations are refused and parameter entities are not
// parsed; if expat ever asks, the answer is no, and nothing is opened.
int XMLCALL onExternalEntityRef(XML_Parser parser, const XML_Char* /*context*/, const XML_Char* /*base*/,
                                const XML_Char* systemId, const XML_Char* /*publicId*/) {
  ManifestParse& s = state(XML_GetUserData(parser));
  if (!s.failure) {
    s.failure =
        base::Error(std::string("external entity \"") + (systemId != nullptr ? systemId : "") + "\" is never loaded");
  }
  return XML_STATUS_ERROR;
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// ---------------------------------------------------------------------------------------
// Reading files and archives within bounds

// The whole manifest on disk, refused when it holds more than kMaxInstallManifestSize bytes.
base::Result<std::string> readManifestFile(const std::string& path) {
  auto bytes = utils::ReadFileCapped(path, static_cast<uint64_t>(kMaxInstallManifestSize));
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case utils::FileReadError::Kind::kOpen:
      return base::Fail("open " + path + ": " + bytes.error().reason);
    case utils::FileReadError::Kind::kRead:
      return base::Fail("read " + path + ": " + bytes.error().reason);
    case utils::FileReadError::Kind::kTooLarge:
      break;
  }
  return base::Fail("read " + path + ": an install manifest holds at most " + std::to_string(kMaxInstallManifestSize) +
                    " bytes");
}

// A packed extension is opened with its members' names as the stored bytes (the admission
// patterns are matched against them) and without libzip's stricter consistency checks; a
// central directory of more than 65535 members is not an extension worth walking.
constexpr utils::ZipOpenOptions kXpiOpenOptions{.checkConsistency = false, .maxEntries = 65535, .rawNames = true};

}  // namespace

// ---------------------------------------------------------------------------------------

base::Result<XMLFile> parseInstallManifest(std::string_view bytes) {
  // The protocol encoding "UTF-8" makes expat read the bytes as UTF-8 whatever they declare;
  // a declaration of another encoding is refused by onXmlDecl.
  // Expat would follow a UTF-16 byte order mark over the protocol encoding.
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))
    return base::Fail("UTF-16 byte order mark: install manifests are read as UTF-8");
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!parser) return base::Fail("XML parser could not be created");
  ManifestParse s;
  s.parser = parser.get();
  XML_SetUserData(parser.get(), &s);
  XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
  XML_SetCharacterDataHandler(parser.get(), onCharacterData);
  XML_SetXmlDeclHandler(parser.get(), onXmlDecl);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
  XML_SetExternalEntityRefHandler(parser.get(), onExternalEntityRef);
  // Neither the external DTD subset nor any parameter entity is ever read. Expat's own
  // protection against entity amplification stays at its defaults.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // XML_Parse takes an int length: feed large inputs in parts.
  constexpr size_t kPart = 1 << 20;
  size_t offset = 0;
  do {
    size_t n = std::min(kPart, bytes.size() - offset);
    bool last = offset + n == bytes.size();
    if (XML_Parse(parser.get(), bytes.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (s.failure) return base::Fail(*s.failure);
      return base::Fail("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                        XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    offset += n;
  } while (offset < bytes.size());
  if (s.failure) return base::Fail(*s.failure);
  return std::move(s.file);
}

base::Result<FirefoxRDF> getFirefoxRDFFromXML(std::string_view bytes) {
  auto file = parseInstallManifest(bytes);
  if (!file) return std::unexpected(file.error());
  return std::move(file->Description);
}

void FirefoxExtScanner::startScan() {
  utils::LogMsg("Starting firefox extension scan");
  findAndProcessExtensions();
}

void FirefoxExtScanner::findAndProcessExtensions() {
  for (const std::string& dir : config_.GetScanDirectories()) {
    base::Status walked =
        utils::WalkTree(dir, [this](const utils::WalkEntry& entry, const base::Status& walkError) {
          return processAndReport(entry.Path, entry.Info, walkError);
        }, [](const base::Error& unreadable) { api::ReportError(unreadable); });
    if (!walked) utils::LogError(walked.error().message());
  }
}

base::Status FirefoxExtScanner::processAndReport(const std::string& path, const platform::FileInfo& info,
                                                 const base::Status& walkError) {
  if (auto walked = utils::EndWalkOnError(walkError); !walked) return walked;
  // A directory is admitted by its name alone, whatever size the file system gives it.
  if (!config_.ShouldScanFile(utils::BaseName(path), info.IsDir() ? 0 : info.Size)) return {};

  auto processed = processFile(path, info);
  if (!processed) {
    // The entry's own failure (a current add-on's .xpi has no install.rdf, say) concerns
    // only it: the walk goes on to the add-ons after it.
    utils::LogError("Error while processing ", path, ": ", processed.error().message());
    return {};
  }
  SharedResult result = *processed;
  result->FilePath = path;
  result->FileName = info.Name;
  result->ModifiedTimeDiffSec = utils::NowUnixSeconds() - info.ModTimeSec;
  if (!result->UploadableFilePath.empty()) {
    // A re-packaged add-on has the digests its archive was written with; a packed one is
    // read here.
    if (result->Hashes.MD5.empty()) result->Hashes = utils::GetFileHashes(result->UploadableFilePath);
    auto uploadable = platform::Lstat(result->UploadableFilePath);
    result->FileSize = uploadable ? uploadable->Size : 0;
  }
  handOverResult(result);
  return {};
}

base::Result<SharedResult> FirefoxExtScanner::processFile(const std::string& path, const platform::FileInfo& info) {
  // Only what the walk found is read: a link is reported as what it is, never read
  // through (its target, which may lie anywhere, would be hashed and uploaded). A
  // directory named like an extension fails as it opens.
  if (info.Kind == platform::FileKind::kSymlink)
    return base::Fail(path + " is a symbolic link, which is not read through");
  if (info.Kind == platform::FileKind::kOther) return base::Fail(path + " is not a regular file");
  const std::string ext = utils::LowerASCII(utils::Extension(path));
  if (ext == ".rdf") return processRDFFile(path);
  if (ext == ".xpi") return processXPIFile(path);
  return base::Fail("Unknown file type received");
}

base::Result<SharedResult> FirefoxExtScanner::processXPIFile(const std::string& path) {
  auto archive = utils::ZipReader::Open(path, kXpiOpenOptions);
  if (!archive) {
    utils::LogWarn(archive.error().message());
    return std::unexpected(archive.error());
  }
  SharedResult result;
  for (const utils::ZipEntry& member : archive->Entries()) {
    const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(member.Size, std::numeric_limits<int64_t>::max()));
    if (!config_.ShouldScanFile(member.Name, declared)) continue;
    // The first admitted member decides: later ones are not tried, even when it fails.
    auto bytes = archive->ReadEntry(member.Index, static_cast<uint64_t>(kMaxInstallManifestSize));
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = processRDFFileContents(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    result = *parsed;
    break;
  }
  if (!result) return base::Fail("Didn't find what I wanted in the xpi file");
  result->UploadableFilePath = path;
  return result;
}

base::Result<SharedResult> FirefoxExtScanner::processRDFFile(const std::string& path) {
  auto bytes = readManifestFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto result = processRDFFileContents(*bytes);
  if (!result) return std::unexpected(result.error());
  auto archive = utils::CreateTempFileWithExt(config_.TempDir, ".xpi");
  if (!archive) return std::unexpected(archive.error());
  const std::string extensionDir = utils::FsPathText(utils::ToFsPath(path).parent_path());
  auto packed = utils::ZipArchiveDirectoryHashed(extensionDir, *archive);
  if (!packed) return std::unexpected(packed.error());
  (*result)->UploadableFilePath = *archive;
  (*result)->Hashes = std::move(*packed);
  utils::LogMsg("Re-packaged XPI file: ", *archive);
  return *result;
}

base::Result<SharedResult> FirefoxExtScanner::processRDFFileContents(std::string_view bytes) {
  auto rdf = getFirefoxRDFFromXML(bytes);
  if (!rdf) {
    utils::LogError("Error in parsing RDF file: ", rdf.error().message());
    return std::unexpected(rdf.error());
  }
  auto result = std::make_shared<api::ScannerResults>();
  result->ScannerType = api::FIREFOX_EXT;
  result->Id = rdf->Id;
  result->Name = rdf->Name;
  result->Info = std::move(*rdf);
  return result;
}

base::Status FirefoxExtScanner::removeExtensionFile(const std::string& path) const {
  // The walk follows no links, so every stored path lies inside a scan directory; a path
  // that does not, once its links and ".." are resolved (one may have been put in its way
  // since), is not ours to remove.
  auto target = utils::ConfinedPath(path, config_.GetScanDirectories());
  if (!target) {
    return base::Fail("refusing to remove " + path + ": it does not lie inside a scan directory (" +
                      target.error().message() + ")");
  }
  return utils::DeleteDirectory(*target);
}

void FirefoxExtScanner::doCleanup() {
  removeInfected([this](const SharedResult& stored) { return removeExtensionFile(stored->FilePath); });
}

}  // namespace qz_scanner
