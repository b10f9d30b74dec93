/*
 * Answers the two registry keys the scanner reads on Linux from files the distribution provides.
 * OpenKey matches the sub-key name without regard to letter case, reads the os-release files or
 * scans the applications folders of the XDG data directories, and stores a snapshot of names and
 * values under a fresh handle. QuerySubKeyCount, EnumSubKey and QueryValue only read that snapshot
 * under mu_, so a file changed after OpenKey shows up only in keys opened later. The file reading
 * and parsing in OpenKey run before the lock is taken, so slow disks never block other callers.
 * CloseKey drops the snapshot.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/platform/linux/linux_registry.h"
#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/utf16.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view kStartMenuInternetKey = u"SOFTWARE\\Clients\\StartMenuInternet";
constexpr std::u16string_view kProductNameValue = u"ProductName";

// os-release and desktop entries are a few kilobytes; a file beyond this is not one.
constexpr std::uintmax_t kMaxSourceFileBytes = 1 << 20;

// Only ASCII lower-case letters fold; every other unit, non-ASCII letters included, compares as it
// is.
char16_t foldUnit(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Registry names compare without regard to ASCII letter case.
bool sameName(std::u16string_view a, std::u16string_view b) {
  // Equal sizes are checked first, so std::equal never reads past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return foldUnit(x) == foldUnit(y); });
}

// The whole file when it is a regular file of reasonable size; nullopt otherwise.
std::optional<std::string> readSmallFile(const fs::path& path) {
  // With an error code, a missing or unreadable path counts as "not a regular file" instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char chunk[8192];
  // The last partial chunk makes read() fail but leaves gcount() above zero, so it is still
  // appended; the next call reads nothing and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<size_t>(in.gcount()));
    // The check runs per chunk, so no more than one chunk past the limit is held before giving up.
    if (content.size() > kMaxSourceFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return content;
}

std::string_view trimSpace(std::string_view s) {
  // The same six characters the C locale counts as space, tested without depending on the current
  // locale.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(line) for each line of `text`, without its line end.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  // A text ending in '\n' gives no empty last line; empty lines in the middle are passed on as
  // empty.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The callback returns false to stop early.
    if (!f(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Follows shell quoting for one value. In double quotes a backslash escapes only ", \, $ and `, so
// "a\nb" keeps its backslash; in single quotes nothing is escaped; unquoted, a backslash takes the
// next character literally. A missing closing quote takes the rest of the text.
std::string unquoteShellValue(std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.empty()) return {};
  std::string out;
  if (raw.front() == '"') {
    for (size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < raw.size() && std::strchr("\"\\$`", raw[i + 1]) != nullptr) c = raw[++i];
      out.push_back(c);
    }
  } else if (raw.front() == '\'') {
    size_t end = raw.find('\'', 1);
    // end - 1 is the length between the quotes: for 'ab' end is 3 and two characters are kept.
    out.assign(raw.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  } else {
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) c = raw[++i];
      out.push_back(c);
    }
  }
  return out;
}

void addDir(std::vector<std::string>& dirs, std::string dir) {
  // Relative and empty entries are dropped, as the XDG rules ignore them.
  if (dir.empty() || dir.front() != '/') return;
  // A duplicate keeps its first and more important position.
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

}  // namespace

// Builds the data directories in priority order: the user's own directory first, then the system
// list.
LinuxRegistrySources LinuxRegistrySourcesFromEnvironment() {
  LinuxRegistrySources sources;
  sources.osReleaseFiles = {"/etc/os-release", "/usr/lib/os-release"};

  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    addDir(sources.dataDirs, dataHome);
  } else if (auto home = UserHomeDir()) {
    // Reached when XDG_DATA_HOME is unset or relative; if no home directory is known, the user
    // directory is left out.
    addDir(sources.dataDirs, (fs::path(*home) / ".local/share").string());
  }

  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // An empty XDG_DATA_DIRS counts as unset and gets the XDG default list.
  std::string_view list = (dataDirs != nullptr && dataDirs[0] != '\0') ? dataDirs : "/usr/local/share:/usr/share";
  while (true) {
    size_t colon = list.find(':');
    // An empty piece, as between two adjacent colons, is discarded by addDir.
    addDir(sources.dataDirs, std::string(list.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return sources;
}

std::optional<std::string> ParseOSReleasePrettyName(std::string_view text) {
  std::optional<std::string> name;
  forEachLine(text, [&](std::string_view line) {
    line = trimSpace(line);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // Each matching line overwrites the last one, so a later PRETTY_NAME wins.
    if (line.starts_with(kKey)) name = unquoteShellValue(line.substr(kKey.size()));
    return true;
  });
  return name;
}

// Reads only the first [Desktop Entry] group; lines before any group and groups with other names
// are skipped.
DesktopEntryFacts ParseDesktopEntry(std::string_view text) {
  DesktopEntryFacts facts;
  bool inEntry = false;
  bool seenEntry = false;
  forEachLine(text, [&](std::string_view line) {
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') return true;
    if (line.front() == '[') {
      // Reaching the next group header after the entry group ends the scan.
      if (inEntry) return false;  // only the first [Desktop Entry] group counts
      inEntry = !seenEntry && line == "[Desktop Entry]";
      seenEntry = seenEntry || inEntry;
      return true;
    }
    if (!inEntry) return true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "Categories") {
      // A later Categories line replaces an earlier one rather than adding to it.
      facts.webBrowser = false;
      while (!value.empty()) {
        size_t semi = value.find(';');
        // Exact, case-sensitive item match; "Categories=Network;WebBrowser;" yields true.
        if (value.substr(0, semi) == "WebBrowser") facts.webBrowser = true;
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
      }
    } else if (key == "Hidden") {
      // Only the exact text "true" hides the entry.
      facts.hidden = value == "true";
    }
    return true;
  });
  return facts;
}

// The first directory in the list that holds a readable file of a given name decides that name.
// The result is sorted and without the suffix: "example.desktop" becomes "example".
std::vector<std::string> ListWebBrowserDesktopEntries(const std::vector<std::string>& dataDirs) {
  constexpr std::string_view kSuffix = ".desktop";
  std::set<std::string> decided;  // file names a more important directory already settled
  std::set<std::string> browsers;
  for (const auto& dir : dataDirs) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(dir) / "applications", ec);
    if (ec) continue;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string fileName = it->path().filename().string();
      // A name that is only ".desktop" is skipped, so the later substr never yields an empty name.
      if (fileName.size() <= kSuffix.size() || !fileName.ends_with(kSuffix)) continue;
      files.push_back(it->path());
    }
    for (const auto& path : files) {
      std::string fileName = path.filename().string();
      auto content = readSmallFile(path);
      if (!content) continue;  // not a file we can read: a later directory may still decide
      // Claimed only after a successful read, so an unreadable file leaves the name open for a
      // later directory.
      if (!decided.insert(fileName).second) continue;
      DesktopEntryFacts facts = ParseDesktopEntry(*content);
      if (facts.webBrowser && !facts.hidden) browsers.insert(fileName.substr(0, fileName.size() - kSuffix.size()));
    }
  }
  return {browsers.begin(), browsers.end()};
}

RegStatus LinuxRegistry::OpenKey(RegRoot root, std::u16string_view subKey, RegKeyHandle* key) {
  if (key == nullptr) return RegStatus::kInvalidHandle;
  // Every key under any other root is reported as missing.
  if (root != RegRoot::kLocalMachine) return RegStatus::kFileNotFound;
  bool isVersion = sameName(subKey, kCurrentVersionKey);
  bool isBrowsers = sameName(subKey, kStartMenuInternetKey);
  if (!isVersion && !isBrowsers) return RegStatus::kFileNotFound;

  // sources_, when set, replaces the environment; otherwise the environment is read again on every
  // open.
  LinuxRegistrySources sources = sources_ ? *sources_ : LinuxRegistrySourcesFromEnvironment();
  OpenedKey opened;
  if (isVersion) {
    for (const auto& file : sources.osReleaseFiles) {
      auto content = readSmallFile(file);
      if (!content) continue;
      if (auto name = ParseOSReleasePrettyName(*content)) {
        std::u16string units = UTF8ToUTF16(*name);
        units.push_back(u'\0');
        // The data is the UTF-16 text plus its zero unit: "Abc" gives four units, eight bytes.
        Value value{std::u16string(kProductNameValue), kRegSZ, std::string(units.size() * sizeof(char16_t), '\0')};
        std::memcpy(value.data.data(), units.data(), value.data.size());
        opened.values.push_back(std::move(value));
      }
      // The first readable os-release file decides, even when it holds no PRETTY_NAME; later files
      // are not read.
      break;
    }
  } else {
    for (const auto& name : ListWebBrowserDesktopEntries(sources.dataDirs)) opened.subKeys.push_back(UTF8ToUTF16(name));
  }

  base::MutexLock lock(mu_);
  *key = nextHandle_++;
  open_.emplace(*key, std::move(opened));
  return RegStatus::kSuccess;
}

RegStatus LinuxRegistry::QuerySubKeyCount(RegKeyHandle key, uint32_t* count) {
  base::MutexLock lock(mu_);
  auto it = open_.find(key);
  // A null count is reported as a bad handle, as Windows does.
  if (it == open_.end() || count == nullptr) return RegStatus::kInvalidHandle;
  *count = static_cast<uint32_t>(it->second.subKeys.size());
  return RegStatus::kSuccess;
}

RegStatus LinuxRegistry::EnumSubKey(RegKeyHandle key, uint32_t index, char16_t* name, uint32_t* nameUnits) {
  base::MutexLock lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end() || nameUnits == nullptr) return RegStatus::kInvalidHandle;
  const auto& subKeys = it->second.subKeys;
  if (index >= subKeys.size()) return RegStatus::kNoMoreItems;
  const std::u16string& found = subKeys[index];
  // The buffer must also hold the zero unit: a 7-unit name needs *nameUnits of at least 8. On
  // kMoreData *nameUnits is left unchanged.
  if (name == nullptr || found.size() + 1 > *nameUnits) return RegStatus::kMoreData;
  std::copy(found.begin(), found.end(), name);
  name[found.size()] = u'\0';
  *nameUnits = static_cast<uint32_t>(found.size());
  return RegStatus::kSuccess;
}

RegStatus LinuxRegistry::QueryValue(RegKeyHandle key, std::u16string_view valueName, uint32_t* type, uint8_t* data,
                                    uint32_t* dataBytes) {
  base::MutexLock lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return RegStatus::kInvalidHandle;
  for (const auto& value : it->second.values) {
    if (!sameName(value.name, valueName)) continue;
    // The type is stored before the size check, so callers get it on kMoreData as well.
    if (type != nullptr) *type = value.type;
    // Without a size pointer the call only reports the type.
    if (dataBytes == nullptr) return RegStatus::kSuccess;
    auto size = static_cast<uint32_t>(value.data.size());
    if (data == nullptr) {  // a query of the size alone
      *dataBytes = size;
      return RegStatus::kSuccess;
    }
    if (size > *dataBytes) {
      *dataBytes = size;
      return RegStatus::kMoreData;
    }
    std::memcpy(data, value.data.data(), size);
    *dataBytes = size;
    return RegStatus::kSuccess;
  }
  return RegStatus::kFileNotFound;
}

RegStatus LinuxRegistry::CloseKey(RegKeyHandle key) {
  base::MutexLock lock(mu_);
  // Closing a handle twice gives kInvalidHandle the second time.
  return open_.erase(key) == 1 ? RegStatus::kSuccess : RegStatus::kInvalidHandle;
}

Registry& SystemRegistry() {
  // Never destroyed: the statistics may be built while the process is ending.
  static base::NoDestructor<LinuxRegistry> registry;
  return *registry;
}

}  // namespace platform
