#include "qz_scanner/firefox.h"

#include <expat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "qz_scanner/api/api.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/digests.h"
#include "qz_scanner/utils/dir_walk.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/work_files.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/webext_locale.h"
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

// The whole manifest on disk, refused when it holds more than kMaxInstallManifestSize bytes
// (`what` names the kind of file in that refusal).
base::Result<std::string> readManifestFile(const std::string& path, std::string_view what = "an install manifest") {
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
  return base::Fail("read " + path + ": " + std::string(what) + " holds at most " +
                    std::to_string(kMaxInstallManifestSize) + " bytes");
}

// A packed extension is opened with its members' names as the stored bytes (the admission
// patterns are matched against them) and without libzip's stricter consistency checks; a
// central directory of more than 65535 members is not an extension worth walking.
constexpr utils::ZipOpenOptions kXpiOpenOptions{.checkConsistency = false, .maxEntries = 65535, .rawNames = true};

// The names Firefox gives these files, compared as they are stored (Firefox reads its
// archives with letter case).
constexpr std::string_view kWebExtManifestName = "manifest.json";
constexpr std::string_view kInstallManifestName = "install.rdf";
constexpr std::string_view kExtensionsListName = "extensions.json";

// The add-ons that ship inside Firefox: never the user's, never ours to read or remove.
constexpr std::string_view kBuiltinLocations[] = {"app-builtin", "app-builtin-addons", "app-system-defaults",
                                                  "app-system-addons"};

// ---------------------------------------------------------------------------------------
// WebExtension manifests and profile lists

// Firefox reads manifest.json with whole-line "//" comments: they are blanked here, line
// breaks kept. A JSON text cannot hold a raw line break inside a string, so a line that
// starts with "//" is never part of one.
std::string withoutLineComments(std::string_view text) {
  std::string out(text);
  size_t lineStart = 0;
  while (lineStart < out.size()) {
    size_t lineEnd = out.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = out.size();
    size_t first = out.find_first_not_of(" \t\r", lineStart);
    if (first != std::string::npos && first + 1 < lineEnd && out[first] == '/' && out[first + 1] == '/')
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(lineEnd),
                ' ');
    lineStart = lineEnd + 1;
  }
  return out;
}

// The member `key` of an object; null when `object` is null, not an object, or lacks it.
const utils::JSONValue* member(const utils::JSONValue* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &*it;
}

// The text member `key` of an object; "" when it is absent or not a text.
std::string textMember(const utils::JSONValue* object, std::string_view key) {
  const utils::JSONValue* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string_view withoutBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// An archive's name without its ".xpi" (in any letter case).
std::string archiveStem(const std::string& path) {
  std::string name = utils::BaseName(path);
  const std::string ext = utils::Extension(name);
  if (utils::LowerASCII(ext) == ".xpi") name.resize(name.size() - ext.size());
  return name;
}

// The folder holding a path, as text.
std::string parentDir(const std::string& path) { return utils::FsPathText(utils::ToFsPath(path).parent_path()); }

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

base::Result<WebExtManifest> parseWebExtManifest(std::string_view bytes) {
  auto document = utils::ParseJSON(withoutLineComments(withoutBOM(bytes)));
  if (!document) return base::Fail(base::Error::Wrap("manifest.json is not JSON: [", document.error()));
  if (!document->is_object()) return base::Fail("manifest.json does not hold an object");
  const utils::JSONValue* root = &*document;
  WebExtManifest manifest;
  FirefoxRDF& record = manifest.Record;
  record.Name = textMember(root, "name");
  record.Version = textMember(root, "version");
  record.Description = textMember(root, "description");
  record.Creator = textMember(root, "author");
  record.HomepageURL = textMember(root, "homepage_url");
  manifest.DefaultLocale = textMember(root, "default_locale");
  // Firefox reads browser_specific_settings first; applications is its older name.
  for (std::string_view settings : {"browser_specific_settings", "applications"}) {
    const utils::JSONValue* gecko = member(member(root, settings), "gecko");
    if (record.Id.empty()) record.Id = textMember(gecko, "id");
    if (record.UpdateURL.empty()) record.UpdateURL = textMember(gecko, "update_url");
  }
  return manifest;
}

FirefoxRDF webExtRecord(const WebExtManifest& manifest, std::string_view fallbackId, std::string_view messagesJson) {
  FirefoxRDF record = manifest.Record;
  if (record.Id.empty()) record.Id = fallbackId;
  std::optional<utils::WebExtMessages> messages;
  for (std::string* value : {&record.Name, &record.Description, &record.Creator, &record.HomepageURL}) {
    if (!utils::HasWebExtMessageRef(*value)) continue;
    if (!messages) {
      auto parsed = utils::ParseWebExtMessages(messagesJson);
      messages = parsed ? std::move(*parsed) : utils::WebExtMessages();
    }
    *value = utils::LocalizeWebExtValue(*value, *messages);
  }
  return record;
}

base::Result<std::vector<ListedAddon>> parseExtensionsList(std::string_view bytes) {
  utils::ParseOptions options;
  // Only what says where an add-on lies is kept: the rest of each record (its manifest's
  // copy, permissions, locales) never takes memory. The list's records are the members of
  // the objects inside "addons", the third level.
  options.keepMember = [](int level, const std::string& key) {
    if (level == 1) return key == "addons";
    if (level == 3) return key == "id" || key == "type" || key == "location" || key == "path";
    return true;
  };
  auto document = utils::ParseJSON(withoutBOM(bytes), options);
  if (!document) return base::Fail(base::Error::Wrap("extensions.json is not JSON: [", document.error()));
  if (!document->is_object()) return base::Fail("extensions.json does not hold an object");
  const utils::JSONValue* addons = member(&*document, "addons");
  if (addons == nullptr || !addons->is_array()) return base::Fail("extensions.json holds no list \"addons\"");
  std::vector<ListedAddon> listed;
  for (const utils::JSONValue& entry : *addons) {
    if (!entry.is_object()) continue;
    listed.push_back(ListedAddon{textMember(&entry, "id"), textMember(&entry, "type"), textMember(&entry, "location"),
                                 textMember(&entry, "path")});
  }
  return listed;
}

bool isReadableListedAddon(const ListedAddon& addon) {
  if (addon.Type != "extension" || addon.Path.empty()) return false;
  return std::find(std::begin(kBuiltinLocations), std::end(kBuiltinLocations), addon.Location) ==
         std::end(kBuiltinLocations);
}

void FirefoxExtScanner::startScan() {
  utils::LogMsg("Starting firefox extension scan");
  findAndProcessExtensions();
}

void FirefoxExtScanner::findAndProcessExtensions() {
  std::vector<std::string> lists;  // the profiles' extensions.json files, in walk order
  for (const std::string& dir : config_.GetScanDirectories(run::Current().settings().HomeDir)) {
    base::Status walked =
        utils::WalkTree(dir, [this, &lists](const utils::WalkEntry& entry, const base::Status& walkError) {
          return processAndReport(entry.Path, entry.Info, walkError, &lists);
        }, [](const base::Error& unreadable) { api::ReportError(unreadable); });
    if (!walked) utils::LogError(walked.error().message());
  }
  processListedAddons(lists);
}

base::Status FirefoxExtScanner::processAndReport(const std::string& path, const platform::FileInfo& info,
                                                 const base::Status& walkError, std::vector<std::string>* lists) {
  if (auto walked = utils::EndWalkOnError(walkError); !walked) return walked;
  if (info.Kind == platform::FileKind::kRegular && utils::BaseName(path) == kExtensionsListName) {
    if (lists != nullptr) lists->push_back(path);
    return {};
  }
  // A directory is admitted by its name alone, whatever size the file system gives it.
  if (!config_.ShouldScanFile(utils::BaseName(path), info.IsDir() ? 0 : info.Size)) return {};

  auto processed = processFile(path, info);
  if (!processed) {
    // The entry's own failure (an archive without either manifest, say) concerns only it:
    // the backend hears of it, and the walk goes on to the add-ons after it.
    api::ReportError(base::Error("Error while processing " + path + ": " + processed.error().message()));
    return {};
  }
  if (*processed == nullptr) return {};
  walkedAddons_.emplace_back(path, (*processed)->Id);
  finishAndHandOver(*processed, path, info);
  return {};
}

void FirefoxExtScanner::finishAndHandOver(const SharedResult& result, const std::string& path,
                                          const platform::FileInfo& info) {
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
}

void FirefoxExtScanner::processListedAddons(const std::vector<std::string>& lists) {
  const std::vector<std::string> scanDirs = config_.GetScanDirectories(run::Current().settings().HomeDir);
  std::set<std::string> seen;  // the add-ons' paths, cleaned
  for (const std::string& list : lists) {
    // The profile's own add-ons, which the walk found below the list's folder: a profile moved
    // from another system lists them under that system's paths.
    const std::string profile = list.substr(0, list.size() - utils::BaseName(list).size());
    std::set<std::string> walkedHere;
    for (const auto& [walkedPath, id] : walkedAddons_)
      if (!id.empty() && utils::ConfinedPath(walkedPath, {profile})) walkedHere.insert(id);
    auto bytes = utils::ReadFileCapped(list, static_cast<uint64_t>(kMaxExtensionsListSize));
    if (!bytes) {
      const std::string why = bytes.error().kind == utils::FileReadError::Kind::kTooLarge
                                  ? "an add-on list holds at most " + std::to_string(kMaxExtensionsListSize) + " bytes"
                                  : bytes.error().reason;
      api::ReportError(base::Error("Error while reading the add-on list " + list + ": " + why));
      continue;
    }
    auto addons = parseExtensionsList(*bytes);
    if (!addons) {
      api::ReportError(base::Error("Error while reading the add-on list " + list + ": " + addons.error().message()));
      continue;
    }
    for (const ListedAddon& addon : *addons) {
      if (!isReadableListedAddon(addon) || walkedHere.contains(addon.Id)) continue;
      const std::string path = utils::CleanPath(addon.Path);
      if (!seen.insert(path).second) continue;
      // An add-on inside a scan directory is the walk's: found there, or not admitted.
      if (utils::ConfinedPath(path, scanDirs)) continue;
      std::string filePath = path;
      platform::FileInfo info;
      auto processed = processListedAddon(path, info, filePath);
      if (!processed) {
        api::ReportError(base::Error("Error while processing " + filePath + " (the add-on [" + addon.Id +
                                     "] listed in " + list + "): " + processed.error().message()));
        continue;
      }
      if (*processed == nullptr) continue;
      {
        base::MutexLock lock(listedMutex_);
        listedAddons_[filePath] = "the add-on [" + addon.Id +
                                  "] is installed outside the profile's extensions folder (" +
                                  (addon.Location.empty() ? std::string("no location") : "location " + addon.Location) +
                                  ", listed in " + list + ")";
      }
      finishAndHandOver(*processed, filePath, info);
    }
  }
}

base::Result<SharedResult> FirefoxExtScanner::processListedAddon(const std::string& path, platform::FileInfo& info,
                                                                 std::string& filePath) {
  auto found = platform::Lstat(path);
  if (!found) return std::unexpected(found.error());
  info = *found;
  if (info.Kind == platform::FileKind::kRegular) {
    // The configuration's size limit holds for every archive read, listed or walked.
    if (config_.MaxFileSize != 0 && info.Size > config_.MaxFileSize) {
      utils::LogMsg("Skipping the listed add-on ", path, ": larger than ", config_.MaxFileSize, " bytes");
      return SharedResult();
    }
    return processXPIFile(path);
  }
  if (info.Kind != platform::FileKind::kDirectory) return processFile(path, info);  // refused as such
  // An unpacked add-on: its manifest stands for it, as for an unpacked add-on walked.
  for (std::string_view name : {kInstallManifestName, kWebExtManifestName}) {
    const std::string manifest = utils::AppendPathElement(path, name);
    auto manifestInfo = platform::Lstat(manifest);
    if (!manifestInfo || manifestInfo->Kind != platform::FileKind::kRegular) continue;
    filePath = manifest;
    info = *manifestInfo;
    return name == kInstallManifestName ? processRDFFile(manifest) : processManifestJSONFile(manifest);
  }
  return base::Fail("Didn't find what I wanted in the add-on folder");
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
  if (utils::BaseName(path) == kWebExtManifestName) {
    // A folder holding both manifests is read once, by its install manifest, as an archive
    // holding both is, when the walk admits that one.
    auto rdf = platform::Lstat(utils::AppendPathElement(parentDir(path), kInstallManifestName));
    if (rdf && rdf->Kind == platform::FileKind::kRegular &&
        config_.ShouldScanFile(std::string(kInstallManifestName), rdf->Size))
      return SharedResult();
    return processManifestJSONFile(path);
  }
  return base::Fail("Unknown file type received");
}

base::Result<SharedResult> FirefoxExtScanner::processXPIFile(const std::string& path) {
  auto archive = utils::ZipReader::Open(path, kXpiOpenOptions);
  if (!archive) {
    utils::LogWarn(archive.error().message());
    return std::unexpected(archive.error());
  }
  SharedResult result;
  const utils::ZipEntry* webExtManifest = nullptr;
  for (const utils::ZipEntry& member : archive->Entries()) {
    if (member.Name == kWebExtManifestName) {
      // Read only when no install manifest is admitted: that one wins, as Firefox's older
      // releases read it first.
      if (webExtManifest == nullptr) webExtManifest = &member;
      continue;
    }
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
  if (!result && webExtManifest != nullptr) {
    auto bytes = archive->ReadEntry(webExtManifest->Index, static_cast<uint64_t>(kMaxInstallManifestSize));
    if (!bytes) return std::unexpected(bytes.error());
    auto messagesAt = [&archive](const std::string& relativePath) -> base::Result<std::string> {
      for (const utils::ZipEntry& member : archive->Entries()) {
        if (member.Name == relativePath)
          return archive->ReadEntry(member.Index, static_cast<uint64_t>(kMaxInstallManifestSize));
      }
      return base::Fail("zip " + archive->Path() + ": no member " + relativePath);
    };
    auto parsed = processManifestJSONContents(*bytes, archiveStem(path), messagesAt);
    if (!parsed) return std::unexpected(parsed.error());
    result = *parsed;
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
  if (auto packed = repackExtensionDir(*result, parentDir(path)); !packed) return std::unexpected(packed.error());
  return *result;
}

base::Result<SharedResult> FirefoxExtScanner::processManifestJSONFile(const std::string& path) {
  auto bytes = readManifestFile(path, "a manifest.json");
  if (!bytes) return std::unexpected(bytes.error());
  const std::string extensionDir = parentDir(path);
  auto messagesAt = [&extensionDir](const std::string& relativePath) -> base::Result<std::string> {
    // Each step below the extension's folder must be what it claims, never a link: a
    // message's text ends up in the report.
    std::string at = extensionDir;
    size_t from = 0;
    while (from <= relativePath.size()) {
      size_t slash = relativePath.find('/', from);
      if (slash == std::string::npos) slash = relativePath.size();
      at = utils::AppendPathElement(at, relativePath.substr(from, slash - from));
      const bool last = slash == relativePath.size();
      auto info = platform::Lstat(at);
      if (!info) return std::unexpected(info.error());
      if (info->Kind != (last ? platform::FileKind::kRegular : platform::FileKind::kDirectory))
        return base::Fail(at + " is not a regular " + (last ? "file" : "folder"));
      from = slash + 1;
    }
    return readManifestFile(at, "a messages file");
  };
  auto result = processManifestJSONContents(*bytes, utils::BaseName(extensionDir), messagesAt);
  if (!result) return std::unexpected(result.error());
  if (auto packed = repackExtensionDir(*result, extensionDir); !packed) return std::unexpected(packed.error());
  return *result;
}

base::Status FirefoxExtScanner::repackExtensionDir(const SharedResult& result, const std::string& extensionDir) const {
  auto archive = utils::CreateTempFileWithExt(run::Current().fileWork(), config_.TempDir, ".xpi");
  if (!archive) return std::unexpected(archive.error());
  auto packed = utils::ZipArchiveDirectoryHashed(extensionDir, archive->path());
  if (!packed) return std::unexpected(packed.error());
  result->UploadableFilePath = archive->path();
  result->Hashes = std::move(*packed);
  utils::LogMsg("Re-packaged XPI file: ", archive->path());
  return {};
}

base::Result<SharedResult> FirefoxExtScanner::processManifestJSONContents(std::string_view bytes,
                                                                          std::string_view fallbackId,
                                                                          const ReadMember& messagesAt) {
  auto manifest = parseWebExtManifest(bytes);
  if (!manifest) {
    utils::LogError("Error in parsing manifest.json: ", manifest.error().message());
    return std::unexpected(manifest.error());
  }
  const FirefoxRDF& written = manifest->Record;
  std::string messages;
  const bool localised = utils::HasWebExtMessageRef(written.Name) || utils::HasWebExtMessageRef(written.Description) ||
                         utils::HasWebExtMessageRef(written.Creator) || utils::HasWebExtMessageRef(written.HomepageURL);
  if (localised) {
    // Without its messages a value is kept as written: the add-on is still reported.
    auto where = utils::WebExtMessagesPath(manifest->DefaultLocale);
    auto text = where ? messagesAt(*where) : base::Result<std::string>(std::unexpected(where.error()));
    if (text) {
      messages = std::move(*text);
    } else {
      utils::LogWarn("The localised values of ", fallbackId, " stay as written: ", text.error().message());
    }
  }
  auto result = std::make_shared<api::ScannerResults>();
  result->ScannerType = api::FIREFOX_EXT;
  FirefoxRDF record = webExtRecord(*manifest, fallbackId, messages);
  result->Id = record.Id;
  result->Name = record.Name;
  result->Info = std::move(record);
  return result;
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
  {
    // An add-on found through a profile's list lies outside the scan directories, where
    // other users, a package or the system put it: it is never ours to remove.
    base::MutexLock lock(listedMutex_);
    if (auto listed = listedAddons_.find(path); listed != listedAddons_.end())
      return base::Fail("refusing to remove " + path + ": " + listed->second);
  }
  // The walk follows no links, so every stored path lies inside a scan directory; a path
  // that does not, once its links and ".." are resolved (one may have been put in its way
  // since), is not ours to remove.
  auto target = utils::ConfinedPath(path, config_.GetScanDirectories(run::Current().settings().HomeDir));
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
