#include "qz_scanner/utils/safe_removal.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "qz_scanner/platform/file_tree.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

namespace fs = std::filesystem;

bool IsValidFilePath(const std::string& path) {
  std::error_code ec;
  (void)fs::status(ToFsPath(path), ec);
  return !ec;
}

namespace {

constexpr std::string_view kSeparators =
#if defined(_WIN32)
    "/\\";
#else
    "/";
#endif

// A name Windows takes for a device whatever folder it is in, with or without an extension.
bool isDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = LowerASCII(stem);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "nul", "prn", "aux", "conin$", "conout$"};
  if (std::find(kPlain.begin(), kPlain.end(), lower) != kPlain.end()) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// Why Windows would not take `element` as written ("" when it would): it trims trailing
// dots and spaces, takes ':' for an alternate stream and the device names for devices.
std::string oddElement(std::string_view element) {
  if (element == "." || element == "..") return "";
  if (element.back() == '.' || element.back() == ' ') return "it ends in a dot or a space";
  if (element.find(':') != std::string_view::npos) return "it names an alternate stream";
  if (isDeviceName(element)) return "it names a device";
  return "";
}

// The elements of the path text, without the root name of a Windows path (its drive, or
// the server and share of a network path), and without empty elements.
std::vector<std::string_view> elements(std::string_view text) {
  size_t skip = 0;
#if defined(_WIN32)
  if (text.size() >= 2 && text[1] == ':') skip = 2;
  if (text.size() >= 2 && kSeparators.find(text[0]) != std::string_view::npos &&
      kSeparators.find(text[1]) != std::string_view::npos) {
    skip = 2;
    for (int part = 0; part < 2 && skip < text.size(); ++part) {
      const size_t end = text.find_first_of(kSeparators, skip);
      skip = end == std::string_view::npos ? text.size() : end + 1;
    }
  }
#endif
  std::vector<std::string_view> out;
  for (size_t i = skip; i <= text.size();) {
    size_t end = text.find_first_of(kSeparators, i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// `dir` as the file system resolves it; a part that does not exist is taken as written
// (it holds no link), a ".." after it taken off lexically.
base::Result<fs::path> resolveDirectory(const fs::path& dir) {
  bool missing = false;
  auto resolved = platform::ResolveDirectory(FsPathText(dir), &missing);
  if (resolved) return ToFsPath(*resolved);
  if (!missing || !dir.has_relative_path()) return std::unexpected(resolved.error());
  const fs::path name = dir.filename();
  auto holder = resolveDirectory(dir.parent_path());
  if (!holder) return holder;
  if (name.empty() || name == ".") return *holder;
  if (name == "..") return holder->parent_path();
  return *holder / name;
}

// Path components without empty elements (a trailing separator gives one).
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& element : p)
    if (!element.empty()) out.push_back(FsPathText(element));
  return out;
}

// Below as the file system compares names: case-insensitively on Windows.
bool isStrictlyBelow(const fs::path& child, const fs::path& dir) {
  const auto c = components(child);
  const auto d = components(dir);
  if (c.size() <= d.size()) return false;
  return std::equal(d.begin(), d.end(), c.begin(), [](const std::string& a, const std::string& b) {
    return platform::SameName(a, b);
  });
}

}  // namespace

base::Result<std::string> ConfinedPath(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return base::Fail("an empty path names nothing");
  const std::vector<std::string_view> named = elements(path);
  if (named.empty()) return base::Fail("it names the root of the file system");
  // Windows rewrites some elements before it looks them up ("x." and "x " become "x",
  // "x:y" is a stream of "x", "nul" a device): the entry removed would not be the one
  // checked. Such a path is refused outright.
  for (std::string_view element : named) {
    if (std::string why = oddElement(element); !why.empty())
      return base::Fail(path + ": the element [" + std::string(element) + "] is refused: " + why);
  }
  if (named.back() == "." || named.back() == "..") return base::Fail(path + ": it names a directory through dots");

  std::error_code ec;
  fs::path p = fs::absolute(ToFsPath(path), ec);
  if (ec) return base::Fail(path + ": " + ec.message());
  // A trailing separator names the same entry.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (!p.has_relative_path()) return base::Fail("it names the root of the file system");

  // The directories that hold the entry are resolved as the file system resolves them, a
  // link before the ".." that follows it. The entry itself is kept: a removal takes a link
  // there as the link.
  const fs::path name = p.filename();
  auto holder = resolveDirectory(p.parent_path());
  if (!holder) return base::Fail(path + ": " + holder.error().message());
  const fs::path resolved = *holder / name;
  for (const std::string& root : roots) {
    std::error_code rootEc;
    const fs::path absoluteRoot = fs::absolute(ToFsPath(root), rootEc);
    if (rootEc) continue;
    auto resolvedRoot = resolveDirectory(absoluteRoot);
    if (!resolvedRoot) continue;
    if (isStrictlyBelow(resolved, *resolvedRoot)) return FsPathText(resolved);
  }
  return base::Fail("it resolves to " + FsPathText(resolved));
}

base::Status DeleteDirectory(const std::string& path) {
  // The platform's removal never follows a link: a link inside the tree, or the path
  // itself when it is one, is removed as a link and its target is left alone.
  base::Status removed = platform::RemoveTree(path);
  if (!removed) LogError(removed.error().message());
  return removed;
}

}  // namespace utils
