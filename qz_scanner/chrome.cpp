/*
 * Finds the browser's profile folders, reads each profile's preference files to list installed
 * extensions, describes each one from its manifest (localized when its texts name messages), zips
 * its directory with digests and hands the result over. The flow is startScan, discover,
 * profileDirectories, processPreferenceFile, getExtensionsFromPrefFile, describeExtension,
 * chromeArchiveDirectory, archiveExtDir, and finally handOverResult. The JSON parsers drop unread
 * members while parsing, so memory follows the extension entries rather than the file's size.
 * discover stores the scanned profiles in scannedProfiles_ under profilesMutex_. doCleanup reads
 * that list to confine every deletion to a profile's Extensions folder, then warns when a
 * force-install policy names the deleted extension.
 */
#include "qz_scanner/chrome.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "qz_scanner/api/api.h"
#include "qz_scanner/platform/file_info.h"
#include "qz_scanner/platform/file_tree.h"
#include "qz_scanner/run/run.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/safe_removal.h"
#include "qz_scanner/utils/json.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/work_files.h"
#include "qz_scanner/utils/unix_time.h"
#include "qz_scanner/utils/webext_locale.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/zip_writer.h"

namespace qz_scanner {

namespace fs = std::filesystem;

namespace {

// Each file is processed on its own, so an extension listed in both files is handed over once per
// file.
constexpr std::array<const char*, 2> kPreferenceFiles = {"Secure Preferences", "Preferences"};
constexpr const char* kExtensionsDirName = "Extensions";
constexpr const char* kLocalStateFile = "Local State";
constexpr const char* kManifestFile = "manifest.json";

// The part of a preference file that is read: "extensions" -> "settings" (and Opera's
// "opsettings") -> entries.
struct chromePrefExtensions {
  ChromePrefEntries Settings;
  // Merged after Settings in parseChromePreferences; when an id appears in both, the Settings
  // entry is kept.
  ChromePrefEntries Opsettings;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePrefExtensions";
  // The third argument is the JSON key. The decoder matches keys ignoring case, preferring an
  // exact match (see chosenMember).
  static constexpr auto kFields =
      std::make_tuple(utils::Field("Settings", &chromePrefExtensions::Settings, "settings"),
                      utils::Field("Opsettings", &chromePrefExtensions::Opsettings, "opsettings"));
};

struct chromePreferences {
  chromePrefExtensions Extensions;

  static constexpr std::string_view kTypeName = "qz_scanner.chromePreferences";
  static constexpr auto kFields = std::make_tuple(utils::Field("Extensions", &chromePreferences::Extensions));
};

bool isManifestMember(const std::string& key);

// Whether the parser keeps the member named `key` (folded) of an object at `depth`
// (1 for the top level). Only the members the decoder reads survive, so memory follows
// the extension entries, not the file. A kept member keeps its value whole up to the
// next level's filter: a member of the wrong JSON type is still seen as such.
bool keepPreferenceMember(int depth, const std::string& key) {
  // For {"extensions":{"settings":{"<id>":{"manifest":{"name":…}}}}}, "extensions" is at depth 1,
  // "settings" at 2, the id at 3, "manifest" at 4 and "name" at 5. Members of objects below depth
  // 5 are dropped.
  switch (depth) {
    case 1:
      return key == "extensions";
    case 2:
      return key == "settings" || key == "opsettings";
    case 3:
      return true;  // extension ids
    case 4:
      return key == "from_webstore" || key == "install_time" || key == "was_installed_by_default" ||
             key == "manifest" || key == "path";
    case 5:
      return isManifestMember(key);
    default:
      return false;
  }
}

// The members of a manifest that chromePrefFileManifest reads (folded).
bool isManifestMember(const std::string& key) {
  return key == "name" || key == "description" || key == "homepage_url" || key == "default_locale" ||
         key == "manifest_version" || key == "permissions" || key == "host_permissions";
}

// The member of `object` the decoder takes for the field of `R` whose key (as declared) is `key`: the
// same choice (exact key first, else the last that differs in case only).
template <typename R>
const utils::JSONValue* chosenMember(const utils::JSONValue& object, std::string_view key) {
  // A non-object yields null, so callers can pass any member unchecked.
  if (!object.is_object()) return nullptr;
  const auto& table = utils::json_detail::recordKeys<R>();
  // chooseMembers gives one pointer per declared key, in the table's order. The loop below finds
  // the index of `key` in that order.
  const auto chosen = utils::json_detail::chooseMembers(table, object);
  for (size_t i = 0; i < table.keys.size(); ++i)
    if (table.keys[i] == key) return chosen[i];
  return nullptr;
}

// Marks the entries of `entries` whose member in `listed` (the parsed object they were
// decoded from) holds a "manifest" object.
void markManifests(const utils::JSONValue* listed, ChromePrefEntries& entries) {
  // Null when the preference file had no such member.
  if (listed == nullptr || !listed->is_object()) return;
  for (auto& [id, entry] : entries) {
    auto member = listed->find(id.String());
    if (member == listed->end()) continue;
    const utils::JSONValue* manifest = chosenMember<chromePrefFileExtInfo>(*member, "Manifest");
    // An entry whose "manifest" member is missing or not an object (a string, say) gets false, so
    // describeExtension reads manifest.json from the extension's directory instead. Ids absent
    // from `listed` keep their default.
    entry.HasManifest = manifest != nullptr && manifest->is_object();
  }
}

// The whole of a file from the browser's folders, refused unread above `cap` (and capped
// while it is read, in case the file grows after its size was taken). `what` names the
// file's kind in the error ("the preference file").
base::Result<std::string> readCappedFile(const std::string& path, int64_t cap, std::string_view what) {
  // The cap is taken as unsigned; a negative `cap` would become a huge limit.
  auto text = utils::ReadFileCapped(path, static_cast<uint64_t>(cap));
  if (text) return std::move(*text);
  const utils::FileReadError& failure = text.error();
  switch (failure.kind) {
    case utils::FileReadError::Kind::kTooLarge: {
      std::string kind(what);
      // Only the first letter is raised, so "the manifest" opens the message as "The manifest
      // [<path>] is too large: …".
      if (!kind.empty()) kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
      return base::Fail(kind + " [" + path + "] is too large: " + std::to_string(failure.size) +
                        " bytes, the limit is " + std::to_string(cap));
    }
    case utils::FileReadError::Kind::kRead:
      return base::Fail("Failed to read " + std::string(what) + " [" + path + "]: read error");
    case utils::FileReadError::Kind::kOpen:
      // A failed open falls through to the generic text, which carries the reader's reason.
      break;
  }
  return base::Fail("Failed to read " + std::string(what) + " [" + path + "]: " + failure.reason);
}

}  // namespace

base::Result<ChromePrefEntries> parseChromePreferences(std::string_view text) {
  utils::ParseOptions options;
  // With kMaxPreferenceDepth levels of extension data, the document's own object adds one more
  // level.
  options.maxDepth = kMaxPreferenceDepth + 1;  // the top-level object is a level of its own
  options.keepMember = [](int level, const std::string& key) {
    // The key is folded before filtering, so the filter accepts the same case variants the decoder
    // does.
    return keepPreferenceMember(level, utils::json_detail::foldKey(key));
  };
  auto document = utils::ParseJSON(text, options);
  // Parse and decode errors go back unwrapped; getExtensionsFromPrefFile adds the file's path.
  if (!document) return std::unexpected(document.error());
  chromePreferences prefs;
  if (auto st = utils::FromJSONValue(*document, prefs); !st) return std::unexpected(st.error());
  // Whether a manifest object was present is read from the parsed document, because the decoded
  // entry holds only the manifest's fields.
  const utils::JSONValue* extensions = chosenMember<chromePreferences>(*document, "Extensions");
  if (extensions != nullptr) {
    markManifests(chosenMember<chromePrefExtensions>(*extensions, "settings"), prefs.Extensions.Settings);
    markManifests(chosenMember<chromePrefExtensions>(*extensions, "opsettings"), prefs.Extensions.Opsettings);
  }
  ChromePrefEntries entries = std::move(prefs.Extensions.Settings);
  // try_emplace never replaces, so an id under both "settings" and "opsettings" keeps its
  // "settings" entry.
  for (auto& [id, entry] : prefs.Extensions.Opsettings) entries.try_emplace(id, std::move(entry));
  return entries;
}

base::Status ManifestTexts::UnmarshalJSON(const utils::JSONValue& value) {
  texts.clear();
  // A non-array is not an error: it yields an empty list. Non-string elements are skipped, so
  // ["tabs", 5, {}] gives ["tabs"].
  if (!value.is_array()) return {};
  for (const auto& element : value)
    if (element.is_string()) texts.push_back(element.get<std::string>());
  return {};
}

base::Status ManifestVersion::UnmarshalJSON(const utils::JSONValue& value) {
  // A float, a string or a missing value leaves 0, which chromeSplitPermissions treats as below
  // version 3.
  version = 0;
  if (value.is_number_integer()) version = value.get<int64_t>();
  // A number_unsigned is also number_integer, so this line overrides the line above. It clamps
  // values beyond INT64_MAX instead of letting them wrap.
  if (value.is_number_unsigned()) version = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
  return {};
}

base::Result<chromePrefFileManifest> parseChromeManifest(std::string_view text) {
  utils::ParseOptions options;
  options.maxDepth = kMaxPreferenceDepth + 1;
  options.keepMember = [](int level, const std::string& key) {
    // Only the top level is filtered. Everything under a kept member is kept, within maxDepth.
    return level > 1 || isManifestMember(utils::json_detail::foldKey(key));
  };
  auto document = utils::ParseJSON(text, options);
  if (!document) return std::unexpected(document.error());
  chromePrefFileManifest manifest;
  if (auto st = utils::FromJSONValue(*document, manifest); !st) return std::unexpected(st.error());
  return manifest;
}

bool isChromeMatchPattern(std::string_view text) {
  if (text == "<all_urls>") return true;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 11> kSchemes = {
      "*", "http", "https", "file", "ftp", "ws", "wss", "urn", "chrome", "chrome-extension", "filesystem"};
  const std::string_view scheme = text.substr(0, sep);
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) return false;
  const std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return slash > 0 || scheme == "file";
}

void chromeSplitPermissions(const chromePrefFileManifest& manifest, std::vector<std::string>& permissions,
                            std::vector<std::string>& hostPermissions) {
  permissions.clear();
  // The manifest's own host permissions are copied as they are, duplicates included. Deduplication
  // applies only to patterns moved in below.
  hostPermissions = manifest.HostPermissions.texts;
  const bool beforeVersion3 = manifest.Version.version < 3;
  for (const auto& p : manifest.Permissions.texts) {
    if (beforeVersion3 && isChromeMatchPattern(p)) {
      if (std::find(hostPermissions.begin(), hostPermissions.end(), p) == hostPermissions.end())
        hostPermissions.push_back(p);
    } else {
      permissions.push_back(p);
    }
  }
}

bool chromeManifestNeedsMessages(const chromePrefFileManifest& manifest) {
  // Only these three values are ever localized (see describeExtension).
  for (const std::string* value : {&manifest.Name, &manifest.Description, &manifest.HomepageURL})
    if (utils::HasWebExtMessageRef(*value)) return true;
  return false;
}

namespace {

// A name that, joined below a folder, names a direct child of it on every platform.
bool isPlainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 keeps the NUL in the set. "Default" passes; "..", "a/b", "a\\b" and "C:" are
  // refused.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The part of "Local State" that is read: "profile" -> "info_cache" -> a member per profile.
struct chromeLocalStateProfile {
  // Only the member names are used; the values are never inspected.
  std::map<std::string, utils::AnyValue> InfoCache;

  static constexpr std::string_view kTypeName = "qz_scanner.chromeLocalStateProfile";
  static constexpr auto kFields =
      std::make_tuple(utils::Field("InfoCache", &chromeLocalStateProfile::InfoCache, "info_cache"));
};

struct chromeLocalState {
  chromeLocalStateProfile Profile;

  static constexpr std::string_view kTypeName = "qz_scanner.chromeLocalState";
  static constexpr auto kFields = std::make_tuple(utils::Field("Profile", &chromeLocalState::Profile, "profile"));
};

}  // namespace

base::Result<ChromeLocalStateProfiles> parseChromeLocalState(std::string_view text) {
  utils::ParseOptions options;
  options.maxDepth = kMaxPreferenceDepth + 1;
  options.keepMember = [](int level, const std::string& key) {
    const std::string folded = utils::json_detail::foldKey(key);
    switch (level) {
      case 1:
        return folded == "profile";
      case 2:
        return folded == "info_cache";
      case 3:
        return true;  // the profiles' folder names; what each holds is not read
      default:
        return false;
    }
  };
  auto document = utils::ParseJSON(text, options);
  if (!document) return std::unexpected(document.error());
  chromeLocalState state;
  if (auto st = utils::FromJSONValue(*document, state); !st) return std::unexpected(st.error());
  ChromeLocalStateProfiles out;
  for (const auto& [name, ignored] : state.Profile.InfoCache)  // std::map: byte order
    (isPlainFolderName(name) ? out.profiles : out.refused).push_back(name);
  return out;
}

std::string chromeExtensionDirectory(std::string_view profileDir, std::string_view entryPath) {
  // An absolute path, as an unpacked extension has, is used as it stands. A relative one like
  // "abc/1.0_0" becomes "<profile>/Extensions/abc/1.0_0".
  if (utils::ToFsPath(entryPath).is_absolute()) return std::string(entryPath);
  return utils::JoinPath(utils::JoinPath(profileDir, kExtensionsDirName), entryPath);
}

base::Result<std::string> confinedExtensionPath(const std::string& filePath,
                                                const std::vector<std::string>& profileDirs) {
  std::vector<std::string> roots;
  // One root per scanned profile. A path inside any of them is accepted, and ConfinedPath's
  // result, not `filePath`, becomes the deletion target.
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
  // Resolved by the file system itself (on Windows a handle's final path), not by the
  // standard library's idea of links.
  auto resolvedDir = platform::ResolveDirectory(extDir);
  if (!resolvedDir) return std::unexpected(resolvedDir.error());
  const fs::path resolved = utils::ToFsPath(*resolvedDir);
  const std::string extensions = utils::JoinPath(profileDir, kExtensionsDirName);
  auto confined = utils::ConfinedPath(*resolvedDir, {extensions});
  // processPreferenceFile wraps this text into "Invalid extension path: [<dir>]. Error: [it leaves
  // …]".
  if (!confined) return base::Fail("it leaves " + extensions + ": " + confined.error().message());
  // The entry names a version directory; the archive covers the id's directory with every
  // version in it (or the entry's own directory when it lies directly in Extensions).
  const fs::path holder = resolved.parent_path();
  // For a resolved ".../Extensions/abc/1.0_0" the holder ".../Extensions/abc" passes and is
  // archived. For ".../Extensions/abc" the holder is Extensions itself, which ConfinedPath
  // refuses, so the directory alone is archived.
  if (!utils::ConfinedPath(utils::FsPathText(holder), {extensions})) return utils::FsPathText(resolved);
  return utils::FsPathText(holder);
}

ChromeForceInstalled parseChromeForceInstallLists(const std::vector<platform::ForceInstallList>& lists) {
  ChromeForceInstalled out;
  auto add = [&](std::string_view entry, const std::string& policy) {
    const std::string_view id = entry.substr(0, entry.find(';'));
    // The first list naming an id decides which policy is reported for it.
    if (!id.empty()) out.byId.try_emplace(std::string(id), policy);
  };
  for (const auto& list : lists) {
    for (const auto& entry : list.entries) add(entry, list.policy);
    if (list.document.empty()) continue;
    auto document = utils::ParseJSON(list.document, {.maxDepth = 64, .keepMember = {}});
    // A bad document is recorded, and the remaining lists are still read.
    if (!document || !document->is_object()) {
      out.errors.push_back(base::Error("Failed to parse the policy file [" + list.policy + "]: [" +
                                       (document ? std::string("not a JSON object") : document.error().message()) +
                                       "]"));
      continue;
    }
    auto forcelist = document->find("ExtensionInstallForcelist");
    // Without a forcelist array, the document adds nothing; this is not an error.
    if (forcelist == document->end() || !forcelist->is_array()) continue;
    for (const auto& entry : *forcelist)
      if (entry.is_string()) add(entry.get_ref<const std::string&>(), list.policy);
  }
  return out;
}

void ChromeExtScanner::startScan() {
  utils::LogMsg("Starting Chrome extension scanner");
  discover();
}

void ChromeExtScanner::discover() {
  const std::vector<std::string> profiles = profileDirectories();
  {
    base::MutexLock lock(profilesMutex_);
    // Stored before any preference file is processed, so doCleanup sees every profile behind
    // results that were handed over.
    scannedProfiles_ = profiles;
  }
  for (const auto& profile : profiles) {
    for (const char* name : kPreferenceFiles) {
      // A failing file is reported, and the remaining files and profiles are still scanned.
      if (auto st = processPreferenceFile(utils::JoinPath(profile, name)); !st) api::ReportError(st.error());
    }
  }
}

std::vector<std::string> ChromeExtScanner::profileDirectories() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& dir) {
    // Paths are compared in their CleanPath form, and the first spelling seen is the one kept.
    if (seen.insert(utils::CleanPath(dir)).second) out.push_back(dir);
  };
  for (const auto& dir : config_.GetScanDirectories(run::Current().settings().HomeDir)) {
    // The scan directory itself counts as a profile, with or without a Local State file.
    add(dir);
    const std::string localState = utils::JoinPath(dir, kLocalStateFile);
    // No profile list: only the directory itself is scanned.
    if (!utils::IsValidFilePath(localState)) continue;
    auto text = readCappedFile(localState, kMaxPreferenceFileSize, "the profile list");
    if (!text) {
      api::ReportError(text.error());
      continue;
    }
    auto listed = parseChromeLocalState(*text);
    if (!listed) {
      api::ReportError(base::Error::Wrap("Failed to parse the profile list [" + localState + "]: ", listed.error()));
      continue;
    }
    auto refuse = [&](const std::string& name) {
      api::ReportError(base::Error("The profile [" + name + "] listed in [" + localState +
                                   "] is not a folder of the user-data folder"));
    };
    for (const auto& name : listed->refused) refuse(name);
    for (const auto& name : listed->profiles) {
      // The profile must be the folder itself, not a link that leads elsewhere; one deleted
      // since the browser last wrote its list is skipped.
      const std::string profile = utils::JoinPath(dir, name);
      // Lstat does not follow links, so a link is seen as a link. A name whose Lstat fails (gone
      // since the list was written) and a plain file are both skipped without a report.
      auto info = platform::Lstat(profile);
      if (!info) continue;
      if (info->IsDir()) {
        add(profile);
      } else if (info->Kind == platform::FileKind::kSymlink) {
        refuse(name);
      }
    }
  }
  return out;
}

base::Status ChromeExtScanner::processPreferenceFile(const std::string& path) {
  // A missing preference file is not an error; most profiles hold only one of the two.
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
    // The path is empty when getExtensionsFromPrefFile found no valid directory. Such extensions
    // are dropped here.
    if (result->FilePath.empty()) continue;

    std::error_code ec;
    const auto modified = fs::last_write_time(utils::ToFsPath(result->FilePath), ec);
    if (ec) {
      api::ReportError(
          base::Error("Invalid extension path: [" + result->FilePath + "]. Error: [" + ec.message() + "]"));
      continue;
    }
    // Age in seconds: a directory last written an hour ago gives 3600.
    result->ModifiedTimeDiffSec =
        utils::NowUnixSeconds() - utils::UnixSeconds(std::chrono::file_clock::to_sys(modified));

    // The profile is the preference file's folder. Its Extensions directory bounds what may be
    // archived.
    auto archived = chromeArchiveDirectory(utils::FsPathText(utils::ToFsPath(path).parent_path()), result->FilePath,
                                           info.extPathIsAbsolute);
    if (!archived) {
      api::ReportError(base::Error("Invalid extension path: [" + result->FilePath + "]. Error: [" +
                                   archived.error().message() + "]"));
      continue;
    }
    // An archive failure is reported, but the result is still handed over, without the archive's
    // path, size or digests.
    if (auto st = archiveExtDir(*result, *archived); !st)
      api::ReportError(base::Error::Wrap("Failed to re-pack chrome extension. Error: ", st.error()));
    handOverResult(result);
  }
  return {};
}

base::Result<ChromeExtensions> ChromeExtScanner::getExtensionsFromPrefFile(const std::string& path) {
  // The size limit is checked before parsing, so an oversized file is never held in memory whole.
  auto text = readCappedFile(path, kMaxPreferenceFileSize, "the preference file");
  if (!text) return std::unexpected(text.error());
  auto entries = parseChromePreferences(*text);
  if (!entries) {
    utils::LogWarn("parsing the preference file failed: ", path, " ", entries.error().message());
    return base::Fail(base::Error::Wrap("Failed to parse the preference file [" + path + "]: ", entries.error()));
  }
  // The entries own copies of what they need. The raw text is released before manifests are read
  // and archives written for each extension.
  text->clear();
  text->shrink_to_fit();

  const std::string profileDir = utils::FsPathText(utils::ToFsPath(path).parent_path());
  ChromeExtensions out;
  for (auto& [id, entry] : *entries) {
    // An entry without a path has no directory on disk and is not reported.
    if (entry.Path.empty()) continue;
    const std::string dir = chromeExtensionDirectory(profileDir, entry.Path);
    ChromeExtensionInfo info;
    info.ExtId = id;
    info.WasInstalledByDefault = entry.WasInstalledByDefault;
    info.FromWebstore = entry.FromWebstore;
    // An invalid path is kept as empty, so describeExtension and processPreferenceFile skip the
    // disk work for it.
    info.extDirectoryPath = utils::IsValidFilePath(dir) ? dir : std::string();
    info.extPathIsAbsolute = utils::ToFsPath(entry.Path).is_absolute();
    describeExtension(info, entry);
    out.insert_or_assign(id, std::move(info));
  }
  return out;
}

void ChromeExtScanner::describeExtension(ChromeExtensionInfo& info, chromePrefFileExtInfo& entry) {
  chromePrefFileManifest& manifest = entry.Manifest;
  const std::string& dir = info.extDirectoryPath;
  // The file is read only when the preference entry held no manifest object. A read or parse
  // failure is reported, and the extension is still described from the empty manifest.
  if (!entry.HasManifest && !dir.empty()) {
    const std::string file = utils::JoinPath(dir, kManifestFile);
    auto text = readCappedFile(file, kMaxManifestFileSize, "the manifest");
    auto parsed = text ? parseChromeManifest(*text) : base::Result<chromePrefFileManifest>(std::unexpected(text.error()));
    if (!text) {
      api::ReportError(text.error());
    } else if (!parsed) {
      api::ReportError(base::Error::Wrap("Failed to parse the manifest [" + file + "]: ", parsed.error()));
    } else {
      manifest = std::move(*parsed);
    }
  }
  if (chromeManifestNeedsMessages(manifest) && !dir.empty()) {
    // A locale that is not a plain folder name is not followed: the values stay as written.
    if (auto relative = utils::WebExtMessagesPath(manifest.DefaultLocale)) {
      const std::string file = utils::JoinPath(dir, *relative);
      if (utils::IsValidFilePath(file)) {
        auto text = readCappedFile(file, kMaxManifestFileSize, "the messages");
        auto messages = text ? utils::ParseWebExtMessages(*text) : base::Result<utils::WebExtMessages>(std::unexpected(text.error()));
        if (!text) {
          api::ReportError(text.error());
        } else if (!messages) {
          api::ReportError(base::Error::Wrap("Failed to parse the messages [" + file + "]: ", messages.error()));
        } else {
          for (std::string* value : {&manifest.Name, &manifest.Description, &manifest.HomepageURL})
            *value = utils::LocalizeWebExtValue(*value, *messages);
        }
      }
    }
  }
  // The manifest belongs to `entry`, which is not used after this, so its texts are moved rather
  // than copied.
  info.Name = std::move(manifest.Name);
  info.Description = std::move(manifest.Description);
  info.HomepageURL = std::move(manifest.HomepageURL);
  chromeSplitPermissions(manifest, info.Permissions, info.HostPermissions);
}

base::Status ChromeExtScanner::archiveExtDir(api::ScannerResults& result, const std::string& dir) {
  // The archive is a temporary .zip file in config_.TempDir.
  auto made = utils::CreateTempFileWithExt(run::Current().fileWork(), config_.TempDir, ".zip");
  if (!made) return std::unexpected(made.error());
  const std::string& archive = made->path();
  // Removes a partial archive on each failure path; a failed removal is ignored.
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(utils::ToFsPath(archive), ignored);
  };
  // The digests are taken from the archive's bytes as they are written: no second pass
  // over a file that can be large.
  auto hashes = utils::ZipArchiveDirectoryHashed(dir, archive);
  if (!hashes) {
    discard();
    return std::unexpected(hashes.error());
  }
  std::error_code ec;
  // The size is read from the finished archive on disk.
  const uintmax_t size = fs::file_size(utils::ToFsPath(archive), ec);
  if (ec) {
    discard();
    return base::Fail("Failed to read the archive [" + archive + "]: " + ec.message());
  }
  // The result's fields are set only when every step succeeded, so a failure leaves them
  // untouched.
  result.Hashes = std::move(*hashes);
  result.FileSize = static_cast<int64_t>(size);
  result.UploadableFilePath = archive;
  return {};
}

void ChromeExtScanner::doCleanup() {
  // Profiles found through Local State are not scan directories themselves, so both lists are
  // allowed as roots. The copy is taken under the lock, and removeInfected then runs without
  // holding it.
  std::vector<std::string> profiles = config_.GetScanDirectories(run::Current().settings().HomeDir);
  {
    base::MutexLock lock(profilesMutex_);
    profiles.insert(profiles.end(), scannedProfiles_.begin(), scannedProfiles_.end());
  }
  // Read once, and only when there is something to remove.
  std::optional<ChromeForceInstalled> forced;
  removeInfected([&](const SharedResult& result) -> base::Status {
    // Nothing outside a scanned profile's Extensions directory is ever deleted.
    auto target = confinedExtensionPath(result->FilePath, profiles);
    if (!target) return std::unexpected(target.error());
    if (auto st = utils::DeleteDirectory(*target); !st) return st;
    if (!forced) {
      platform::ForceInstallRead read = platform::ReadForceInstallLists(forceInstallPlaces_);
      for (const auto& error : read.errors) api::ReportError(error);
      forced = parseChromeForceInstallLists(read.lists);
      for (const auto& error : forced->errors) api::ReportError(error);
    }
    // This is only a warning: the deletion still counts as a success.
    if (auto listed = forced->byId.find(result->Id); listed != forced->byId.end()) {
      api::ReportError(base::Error("The extension [" + result->Id + "] is installed by the policy [" +
                                   listed->second + "]; the browser will install it again"));
    }
    return {};
  });
}

}  // namespace qz_scanner
