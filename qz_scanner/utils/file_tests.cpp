#include "qz_scanner/utils/file_tests.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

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

// Path components without empty elements (a trailing separator gives one).
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& element : p)
    if (!element.empty()) out.push_back(element);
  return out;
}

bool isStrictlyBelow(const fs::path& child, const fs::path& dir) {
  const auto c = components(child);
  const auto d = components(dir);
  if (c.size() <= d.size()) return false;
  return std::equal(d.begin(), d.end(), c.begin());
}

}  // namespace

base::Result<std::string> ConfinedPath(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty()) return base::Fail("an empty path names nothing");
  std::error_code ec;
  fs::path p = fs::absolute(ToFsPath(path), ec);
  if (ec) return base::Fail(path + ": " + ec.message());
  // A trailing separator names the same entry.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (!p.has_relative_path()) return base::Fail("it names the root of the file system");

  // The directories that hold the entry are resolved as the file system resolves them, a
  // link before the ".." that follows it. The entry itself is kept: a removal takes a link
  // there as the link. Only a last "." or ".." names its directory through resolution.
  fs::path resolved;
  const fs::path name = p.filename();
  if (name == "." || name == "..") {
    resolved = fs::weakly_canonical(p, ec);
  } else {
    resolved = fs::weakly_canonical(p.parent_path(), ec) / name;
  }
  if (ec) return base::Fail(path + ": " + ec.message());
  for (const std::string& root : roots) {
    std::error_code rootEc;
    const fs::path absoluteRoot = fs::absolute(ToFsPath(root), rootEc);
    if (rootEc) continue;
    const fs::path resolvedRoot = fs::weakly_canonical(absoluteRoot, rootEc);
    if (rootEc) continue;
    if (isStrictlyBelow(resolved, resolvedRoot)) return FsPathText(resolved);
  }
  return base::Fail("it resolves to " + FsPathText(resolved));
}

base::Status DeleteDirectory(const std::string& path) {
  // remove_all never follows a link: a link inside the tree, or the path itself when it
  // is one, is removed as a link and its target is left alone.
  std::error_code ec;
  fs::remove_all(ToFsPath(path), ec);
  if (ec) {
    std::string message = "remove " + path + ": " + ec.message();
    LogError(message);
    return base::Fail(std::move(message));
  }
  return {};
}

}  // namespace utils
