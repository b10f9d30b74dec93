#include "qz_scanner/firefox.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "qz_scanner/api/api.h"
#include "qz_scanner/utils/files_utils.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace qz_scanner {
namespace {

namespace fs = std::filesystem;

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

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
  std::optional<utils::Error> failure;  // why a handler stopped the parser

  void fail(std::string message) {
    if (!failure) failure = utils::Error(std::move(message));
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
        utils::Error(std::string("external entity \"") + (systemId != nullptr ? systemId : "") + "\" is never loaded");
  }
  return XML_STATUS_ERROR;
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// ---------------------------------------------------------------------------------------
// Reading files and archives within bounds

// The whole file, refused when it holds more than kMaxInstallManifestSize bytes.
utils::Result<std::string> readManifestFile(const std::string& path) {
  std::ifstream in;
  errno = 0;
  in.open(utils::ToFsPath(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) return utils::Fail("open " + path + ": " + std::generic_category().message(errno));
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    errno = 0;
    in.read(buf, sizeof buf);
    size_t got = static_cast<size_t>(in.gcount());
    if (in.bad() || (in.fail() && !in.eof())) {
      int err = errno != 0 ? errno : EIO;
      return utils::Fail("read " + path + ": " + std::generic_category().message(err));
    }
    if (bytes.size() + got > static_cast<size_t>(kMaxInstallManifestSize)) {
      return utils::Fail("read " + path + ": an install manifest holds at most " +
                         std::to_string(kMaxInstallManifestSize) + " bytes");
    }
    bytes.append(buf, got);
    if (in.eof()) break;
  }
  return bytes;
}

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ZipDeleter {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// A central directory with more members than this is not an extension worth walking.
constexpr zip_int64_t kMaxArchiveMembers = 65535;

// One member as the central directory declares it.
struct ArchiveMember {
  zip_uint64_t index = 0;
  std::string name;  // stored bytes, directories separated by "/"
  zip_uint64_t size = 0;
  zip_uint16_t method = 0;
};

// A packed extension opened read-only; the central directory is read at Open.
class XpiArchive {
 public:
  static utils::Result<XpiArchive> Open(const std::string& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (za == nullptr) return utils::Fail("open " + path + ": " + zipErrorText(code));
    XpiArchive archive(path, za);
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0) return utils::Fail("open " + path + ": " + zip_strerror(za));
    if (n > kMaxArchiveMembers) {
      return utils::Fail("open " + path + ": " + std::to_string(n) + " members, at most " +
                         std::to_string(kMaxArchiveMembers) + " are read");
    }
    archive.count_ = static_cast<zip_uint64_t>(n);
    return archive;
  }

  zip_uint64_t Count() const { return count_; }

  utils::Result<ArchiveMember> Member(zip_uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // Raw names: the stored bytes, as the patterns are matched against them.
    if (zip_stat_index(za_.get(), index, ZIP_FL_ENC_RAW, &st) != 0)
      return utils::Fail(path_ + ": member " + std::to_string(index) + ": " + zip_strerror(za_.get()));
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & kNeeded) != kNeeded)
      return utils::Fail(path_ + ": member " + std::to_string(index) + ": incomplete central directory entry");
    return ArchiveMember{index, st.name, st.size, st.comp_method};
  }

  // The member's content, which must be exactly its declared size. Inflating stops as soon
  // as the data run past the declared size, so a member that claims a few bytes and
  // inflates to gigabytes costs no more than its claim; the declared size itself is held
  // to `cap` before anything is read. The checksum is verified at the end of the data.
  utils::Result<std::string> Read(const ArchiveMember& m, int64_t cap) const {
    const std::string where = path_ + ": " + m.name;
    if (m.method != ZIP_CM_STORE && m.method != ZIP_CM_DEFLATE)
      return utils::Fail(where + ": unsupported compression method " + std::to_string(m.method));
    if (m.size > static_cast<zip_uint64_t>(cap)) {
      return utils::Fail(where + ": declares " + std::to_string(m.size) + " bytes, at most " + std::to_string(cap) +
                         " are read");
    }
    std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(za_.get(), m.index, 0));
    if (!file) return utils::Fail(where + ": " + zip_strerror(za_.get()));

    std::string data(static_cast<size_t>(m.size) + 1, '\0');
    zip_uint64_t got = 0;
    for (;;) {
      // One byte more than is left, so that data past the declared size show at once and
      // the end of the data (where the checksum is checked) is reached.
      zip_int64_t n = zip_fread(file.get(), data.data() + got, m.size + 1 - got);
      if (n < 0) return utils::Fail(where + ": " + zip_file_strerror(file.get()));
      if (n == 0) break;
      got += static_cast<zip_uint64_t>(n);
      if (got > m.size)
        return utils::Fail(where + ": data run past the declared size of " + std::to_string(m.size) + " bytes");
    }
    if (got != m.size) {
      return utils::Fail(where + ": data end after " + std::to_string(got) + " of the declared " +
                         std::to_string(m.size) + " bytes");
    }
    data.resize(static_cast<size_t>(got));
    return data;
  }

 private:
  XpiArchive(std::string path, zip_t* za) : path_(std::move(path)), za_(za) {}

  std::string path_;
  std::unique_ptr<zip_t, ZipDeleter> za_;
  zip_uint64_t count_ = 0;
};

// ---------------------------------------------------------------------------------------
// The walk

// The entry's information without following a link.
utils::Result<WalkedFileInfo> lstatEntry(const std::string& path) {
  fs::path p = utils::ToFsPath(path);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return utils::Fail("lstat " + path + ": " + ec.message());
  }
  WalkedFileInfo info;
  info.Name = utils::BaseName(path);
  info.IsDir = fs::is_directory(st);
  info.IsRegular = fs::is_regular_file(st);
  if (fs::is_regular_file(st)) {
    uintmax_t size = fs::file_size(p, ec);
    if (ec) return utils::Fail("lstat " + path + ": " + ec.message());
    info.Size = static_cast<int64_t>(std::min<uintmax_t>(size, std::numeric_limits<int64_t>::max()));
  } else if (fs::is_symlink(st)) {
    fs::path target = fs::read_symlink(p, ec);
    if (!ec) info.Size = static_cast<int64_t>(target.native().size());
  }
  // The standard library reads modification times through links; a link's own time is
  // out of its reach, so a link carries its target's (0 when the target is gone).
  fs::file_time_type mtime = fs::last_write_time(p, ec);
  if (!ec) info.ModTimeSec = unixSeconds(std::chrono::file_clock::to_sys(mtime));
  return info;
}

// The names in a directory in ascending byte order.
utils::Result<std::vector<std::string>> listNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(utils::ToFsPath(path), ec), end;
  if (ec) return utils::Fail("open " + path + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(utils::FsPathText(it->path().filename()));
  }
  if (ec) return utils::Fail("readdir " + path + ": " + ec.message());
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

// The size of a file without following a link; 0 when it can't be examined.
int64_t fileSizeNoFollow(const std::string& path) {
  auto info = lstatEntry(path);
  return info ? info->Size : 0;
}

void queueResult(const api::ScannerResults& record) {
  api::ReportChan().Send(api::ScannerReport{std::string(api::SCANNER_DATA), utils::AnyValue(record)});
}

}  // namespace

// ---------------------------------------------------------------------------------------

utils::Result<XMLFile> parseInstallManifest(std::string_view bytes) {
  // The protocol encoding "UTF-8" makes expat read the bytes as UTF-8 whatever they declare;
  // a declaration of another encoding is refused by onXmlDecl.
  // Expat would follow a UTF-16 byte order mark over the protocol encoding.
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))
    return utils::Fail("UTF-16 byte order mark: install manifests are read as UTF-8");
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!parser) return utils::Fail("XML parser could not be created");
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
      if (s.failure) return utils::Fail(*s.failure);
      return utils::Fail("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                         XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    offset += n;
  } while (offset < bytes.size());
  if (s.failure) return utils::Fail(*s.failure);
  return std::move(s.file);
}

utils::Result<FirefoxRDF> getFirefoxRDFFromXML(std::string_view bytes) {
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
    if (auto walked = walkScanDirectory(dir); !walked) utils::LogError(walked.error().message());
  }
}

// Depth first, a directory before its contents, names in byte order, links not followed;
// the first error the visit returns ends the walk.
utils::Status FirefoxExtScanner::walkScanDirectory(const std::string& root) {
  auto info = lstatEntry(root);
  if (!info) return processAndReport(root, WalkedFileInfo{utils::BaseName(root)}, info.error());
  return walkEntry(root, *info);
}

utils::Status FirefoxExtScanner::walkEntry(const std::string& path, const WalkedFileInfo& info) {
  if (!info.IsDir) return processAndReport(path, info, std::nullopt);
  auto names = listNames(path);
  std::optional<utils::Error> listError;
  if (!names) listError = names.error();
  if (auto visited = processAndReport(path, info, listError); !visited) return visited;
  if (!names) return {};
  for (const std::string& name : *names) {
    std::string child = utils::JoinPath(path, name);
    auto childInfo = lstatEntry(child);
    utils::Status s =
        childInfo ? walkEntry(child, *childInfo) : processAndReport(child, WalkedFileInfo{name}, childInfo.error());
    if (!s) return s;
  }
  return {};
}

utils::Status FirefoxExtScanner::processAndReport(const std::string& path, const WalkedFileInfo& info,
                                                  const std::optional<utils::Error>& walkError) {
  if (walkError) {
    utils::LogWarn("Error while visiting dirs: ", walkError->message());
    return utils::Fail(*walkError);
  }
  if (!config_.ShouldScanFile(utils::BaseName(path), info.Size)) return {};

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
  result->ModifiedTimeDiffSec = unixSeconds(std::chrono::system_clock::now()) - info.ModTimeSec;
  if (!result->UploadableFilePath.empty()) {
    // A re-packaged add-on has the digests its archive was written with; a packed one is
    // read here.
    if (result->Hashes.MD5.empty()) result->Hashes = utils::GetFileHashes(result->UploadableFilePath);
    result->FileSize = fileSizeNoFollow(result->UploadableFilePath);
  }
  handOverResult(result);
  return {};
}

utils::Result<SharedResult> FirefoxExtScanner::processFile(const std::string& path, const WalkedFileInfo& info) {
  // Only what the walk found is read: a link is reported as what it is, never read
  // through (its target, which may lie anywhere, would be hashed and uploaded). A
  // directory named like an extension fails as it opens.
  if (!info.IsRegular && !info.IsDir) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(utils::ToFsPath(path), ec)))
      return utils::Fail(path + " is a symbolic link, which is not read through");
    return utils::Fail(path + " is not a regular file");
  }
  const std::string ext = utils::LowerASCII(utils::Extension(path));
  if (ext == ".rdf") return processRDFFile(path);
  if (ext == ".xpi") return processXPIFile(path);
  return utils::Fail("Unknown file type received");
}

utils::Result<SharedResult> FirefoxExtScanner::processXPIFile(const std::string& path) {
  auto archive = XpiArchive::Open(path);
  if (!archive) {
    utils::LogWarn(archive.error().message());
    return std::unexpected(archive.error());
  }
  SharedResult result;
  for (zip_uint64_t i = 0; i < archive->Count(); ++i) {
    auto member = archive->Member(i);
    if (!member) return std::unexpected(member.error());
    const int64_t declared = static_cast<int64_t>(
        std::min<zip_uint64_t>(member->size, static_cast<zip_uint64_t>(std::numeric_limits<int64_t>::max())));
    if (!config_.ShouldScanFile(member->name, declared)) continue;
    // The first admitted member decides: later ones are not tried, even when it fails.
    auto bytes = archive->Read(*member, kMaxInstallManifestSize);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = processRDFFileContents(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    result = *parsed;
    break;
  }
  if (!result) return utils::Fail("Didn't find what I wanted in the xpi file");
  result->UploadableFilePath = path;
  return result;
}

utils::Result<SharedResult> FirefoxExtScanner::processRDFFile(const std::string& path) {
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

utils::Result<SharedResult> FirefoxExtScanner::processRDFFileContents(std::string_view bytes) {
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

utils::Status FirefoxExtScanner::removeExtensionFile(const std::string& path) const {
  // The walk follows no links, so every stored path lies inside a scan directory; a path
  // that does not, once its links and ".." are resolved (one may have been put in its way
  // since), is not ours to remove.
  auto target = utils::ConfinedPath(path, config_.GetScanDirectories());
  if (!target) {
    return utils::Fail("refusing to remove " + path + ": it does not lie inside a scan directory (" +
                       target.error().message() + ")");
  }
  return utils::DeleteDirectory(*target);
}

void FirefoxExtScanner::doCleanup() {
  for (const SharedResult& r : storedResults()) {
    if (r->InfectionStatus != api::INFECTED) continue;
    if (r->ModifiedTimeDiffSec <= kMaxCleanupAgeSec) {
      utils::Status removed = removeExtensionFile(r->FilePath);
      if (!removed) {
        queueResult(setCleanupEvent(r, api::CLEANUP_FAILURE));
        api::ReportError(utils::Error::Wrap("Cleanup failed: ", removed.error()));
      } else {
        queueResult(setCleanupEvent(r, api::CLEANUP_SUCCESS));
      }
    } else {
      queueResult(setCleanupEvent(r, api::CLEANUP_FAILURE));
      api::ReportError(
          utils::Error("The extension [" + r->Id + "] is older than [" + std::to_string(kMaxCleanupAgeSec) + "] secs"));
    }
  }
}

}  // namespace qz_scanner
