#include "qz_scanner/utils/dir_walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

namespace {

base::Status walkEntry(const WalkEntry& entry, const WalkVisit& visit) {
  if (!entry.Info.IsDir()) return visit(entry, {});
  auto names = ListDirNames(entry.Path);
  const base::Status listed = names ? base::Status{} : base::Status(std::unexpected(names.error()));
  if (auto st = visit(entry, listed); !st || !names) return st;
  for (const std::string& name : *names) {
    WalkEntry child;
    child.Path = AppendPathElement(entry.Path, name);
    child.RelativePath = entry.RelativePath.empty() ? name : entry.RelativePath + "/" + name;
    auto info = platform::Lstat(child.Path);
    base::Status st;
    if (info) {
      child.Info = std::move(*info);
      st = walkEntry(child, visit);
    } else {
      child.Info.Name = name;
      st = visit(child, std::unexpected(info.error()));
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> ListDirNames(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(ToFsPath(dir), ec), end;
  if (ec) return base::Fail("open " + dir + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(FsPathText(it->path().filename()));
  }
  if (ec) return base::Fail("readdir " + dir + ": " + ec.message());
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

base::Status WalkTree(const std::string& root, const WalkVisit& visit) {
  WalkEntry entry;
  entry.Path = root;
  auto info = platform::Lstat(root);
  if (!info) {
    entry.Info.Name = BaseName(root);
    return visit(entry, std::unexpected(info.error()));
  }
  entry.Info = std::move(*info);
  return walkEntry(entry, visit);
}

base::Status EndWalkOnError(const base::Status& walkError) {
  if (!walkError) LogWarn("Error while visiting dirs: ", walkError.error().message());
  return walkError;
}

}  // namespace utils
