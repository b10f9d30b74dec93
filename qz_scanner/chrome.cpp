#include "qz_scanner/chrome.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "qz_scanner/api/api.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/file_tests.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/temp_files.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/zip_writer.h"

namespace qz_scanner {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 2> kPreferenceFiles = {"Secure Preferences", "Preferences"};
constexpr const char* kExtensionsDirName = "Extensions";

// The part of a preference file that is read: "extensions" -> "settings" -> entries.
struct chromePrefExtensions {
  ChromePrefEntries Settings;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePrefExtensions";
  static constexpr auto kFields = std::make_tuple(utils::Field("Settings", &chromePrefExtensions::Settings, "settings"));
};

struct chromePreferences {
  chromePrefExtensions Extensions;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePreferences";
  static constexpr auto kFields = std::make_tuple(utils::Field("Extensions", &chromePreferences::Extensions));
};

// Whether the parser keeps the member named `key` (folded) of an object at `depth`
// (1 for the top level). Only the members the decoder reads survive, so memory follows
// the extension entries, not the file. A kept member keeps its value whole up to the
// next level's filter: a member of the wrong JSON type is still seen as such.
bool keepPreferenceMember(int depth, const std::string& key) {
  switch (depth) {
    case 1:
      return key == "extensions";
    case 2:
      return key == "settings";
    case 3:
      return true;  // extension ids
    case 4:
      return key == "from_webstore" || key == "install_time" || key == "was_installed_by_default" ||
             key == "manifest" || key == "path";
    case 5:
      return key == "name" || key == "description" || key == "homepage_url";
    default:
      return false;
  }
}

// The whole preference file, refused unread above kMaxPreferenceFileSize (and capped while
// it is read, in case the file grows after its size was taken).
base::Result<std::string> readPreferenceFile(const std::string& path) {
  auto text = utils::ReadFileCapped(path, static_cast<uint64_t>(kMaxPreferenceFileSize));
  if (text) return std::move(*text);
  const utils::FileReadError& failure = text.error();
  switch (failure.kind) {
    case utils::FileReadError::Kind::kTooLarge:
      return base::Fail("The preference file [" + path + "] is too large: " + std::to_string(failure.size) +
                        " bytes, the limit is " + std::to_string(kMaxPreferenceFileSize));
    case utils::FileReadError::Kind::kRead:
      return base::Fail("Failed to read the preference file [" + path + "]: read error");
    case utils::FileReadError::Kind::kOpen:
      break;
  }
  return base::Fail("Failed to read the preference file [" + path + "]: " + failure.reason);
}

}  // namespace

base::Result<ChromePrefEntries> parseChromePreferences(std::string_view text) {
  utils::ParseOptions options;
  options.maxDepth = kMaxPreferenceDepth + 1;  // the top-level object is a level of its own
  options.keepMember = [](int level, const std::string& key) {
    return keepPreferenceMember(level, utils::json_detail::foldKey(key));
  };
  auto document = utils::ParseJSON(text, options);
  if (!document) return std::unexpected(document.error());
  chromePreferences prefs;
  if (auto st = utils::FromJSONValue(*document, prefs); !st) return std::unexpected(st.error());
  return std::move(prefs.Extensions.Settings);
}

std::string chromeExtensionDirectory(std::string_view profileDir, std::string_view entryPath) {
  if (utils::ToFsPath(entryPath).is_absolute()) return std::string(entryPath);
  return utils::JoinPath(utils::JoinPath(profileDir, kExtensionsDirName), entryPath);
}

base::Result<std::string> confinedExtensionPath(const std::string& filePath,
                                                const std::vector<std::string>& profileDirs) {
  std::vector<std::string> roots;
  for (const auto& profile : profileDirs) roots.push_back(utils::JoinPath(profile, kExtensionsDirName));
  auto confined = utils::ConfinedPath(filePath, roots);
  if (!confined) {
    return base::Fail("The path [" + filePath + "] is not inside the Extensions directory of a scanned profile: " +
                      confined.error().message());
  }
  return confined;
}

base::Result<std::string> chromeArchiveDirectory(const std::string& profileDir, const std::string& extDir,
                                                 bool entryIsAbsolute) {
  // An absolute entry names an unpacked extension's directory, loaded from anywhere: it
  // holds the whole extension and is archived alone, never with what lies beside it.
  if (entryIsAbsolute) return extDir;
  // The archive reads through every element of the path, the last one too: it is resolved
  // whole before it is held to the profile's Extensions directory.
  std::error_code ec;
  const fs::path resolved = fs::canonical(utils::ToFsPath(extDir), ec);
  if (ec) return base::Fail(ec.message());
  const std::string extensions = utils::JoinPath(profileDir, kExtensionsDirName);
  auto confined = utils::ConfinedPath(utils::FsPathText(resolved), {extensions});
  if (!confined) return base::Fail("it leaves " + extensions + ": " + confined.error().message());
  // The entry names a version directory; the archive covers the id's directory with every
  // version in it (or the entry's own directory when it lies directly in Extensions).
  const fs::path holder = resolved.parent_path();
  if (!utils::ConfinedPath(utils::FsPathText(holder), {extensions})) return utils::FsPathText(resolved);
  return utils::FsPathText(holder);
}

void ChromeExtScanner::startScan() {
  utils::LogMsg("Starting Chrome extension scanner");
  discover([this](const SharedResult& result) { classifyScanResult(result); });
}

void ChromeExtScanner::discover(const ResultSink& sink) {
  for (const auto& profile : config_.GetScanDirectories()) {
    for (const char* name : kPreferenceFiles) {
      if (auto st = processPreferenceFile(utils::JoinPath(profile, name), sink); !st) api::ReportError(st.error());
    }
  }
}

base::Status ChromeExtScanner::processPreferenceFile(const std::string& path) {
  return processPreferenceFile(path, [this](const SharedResult& result) { classifyScanResult(result); });
}

base::Status ChromeExtScanner::processPreferenceFile(const std::string& path, const ResultSink& sink) {
  if (!utils::IsValidFilePath(path)) return {};
  auto extensions = getExtensionsFromPrefFile(path);
  if (!extensions) return std::unexpected(extensions.error());

  for (const auto& [id, info] : *extensions) {
    auto result = std::make_shared<api::ScannerResults>();
    result->ScannerType = scannerType.String();
    result->Id = id.String();
    result->Name = info.Name;
    result->Info = info;
    result->FilePath = info.extDirectoryPath;
    result->FileName = utils::BaseName(result->FilePath);
    if (result->FilePath.empty()) continue;

    std::error_code ec;
    const auto modified = fs::last_write_time(utils::ToFsPath(result->FilePath), ec);
    if (ec) {
      api::ReportError(
          base::Error("Invalid extension path: [" + result->FilePath + "]. Error: [" + ec.message() + "]"));
      continue;
    }
    result->ModifiedTimeDiffSec =
        utils::NowUnixSeconds() - utils::UnixSeconds(std::chrono::file_clock::to_sys(modified));

    auto archived = chromeArchiveDirectory(utils::FsPathText(utils::ToFsPath(path).parent_path()), result->FilePath,
                                           info.extPathIsAbsolute);
    if (!archived) {
      api::ReportError(base::Error("Invalid extension path: [" + result->FilePath + "]. Error: [" +
                                   archived.error().message() + "]"));
      continue;
    }
    if (auto st = archiveExtDir(*result, *archived); !st)
      api::ReportError(base::Error::Wrap("Failed to re-pack chrome extension. Error: ", st.error()));
    sink(result);
  }
  return {};
}

base::Result<ChromeExtensions> ChromeExtScanner::getExtensionsFromPrefFile(const std::string& path) {
  auto text = readPreferenceFile(path);
  if (!text) return std::unexpected(text.error());
  auto entries = parseChromePreferences(*text);
  if (!entries) {
    utils::LogWarn("parsing the preference file failed: ", path, " ", entries.error().message());
    return std::unexpected(entries.error());
  }
  text->clear();
  text->shrink_to_fit();

  const std::string profileDir = utils::FsPathText(utils::ToFsPath(path).parent_path());
  ChromeExtensions out;
  for (auto& [id, entry] : *entries) {
    if (entry.Path.empty()) continue;
    const std::string dir = chromeExtensionDirectory(profileDir, entry.Path);
    ChromeExtensionInfo info;
    info.ExtId = id;
    info.Description = std::move(entry.Manifest.Description);
    info.HomepageURL = std::move(entry.Manifest.HomepageURL);
    info.Name = std::move(entry.Manifest.Name);
    info.WasInstalledByDefault = entry.WasInstalledByDefault;
    info.FromWebstore = entry.FromWebstore;
    info.extDirectoryPath = utils::IsValidFilePath(dir) ? dir : std::string();
    info.extPathIsAbsolute = utils::ToFsPath(entry.Path).is_absolute();
    out.insert_or_assign(id, std::move(info));
  }
  return out;
}

base::Status ChromeExtScanner::archiveExtDir(api::ScannerResults& result, const std::string& dir) {
  auto archive = utils::CreateTempFileWithExt(config_.TempDir, ".zip");
  if (!archive) return std::unexpected(archive.error());
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(utils::ToFsPath(*archive), ignored);
  };
  // The digests are taken from the archive's bytes as they are written: no second pass
  // over a file that can be large.
  auto hashes = utils::ZipArchiveDirectoryHashed(dir, *archive);
  if (!hashes) {
    discard();
    return std::unexpected(hashes.error());
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(utils::ToFsPath(*archive), ec);
  if (ec) {
    discard();
    return base::Fail("Failed to read the archive [" + *archive + "]: " + ec.message());
  }
  result.Hashes = std::move(*hashes);
  result.FileSize = static_cast<int64_t>(size);
  result.UploadableFilePath = *archive;
  return {};
}

void ChromeExtScanner::doCleanup() {
  const std::vector<std::string> profiles = config_.GetScanDirectories();
  removeInfected([&](const SharedResult& result) -> base::Status {
    auto target = confinedExtensionPath(result->FilePath, profiles);
    if (!target) return std::unexpected(target.error());
    return utils::DeleteDirectory(*target);
  });
}

}  // namespace qz_scanner
