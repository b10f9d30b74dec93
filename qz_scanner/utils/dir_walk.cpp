/*
 * Walks a tree depth first: WalkTree examines the root with Lstat and hands it to walkEntry, which
 * visits a non-directory with success, or lists a directory through sortedNames, visits it with
 * the listing's outcome and then recurses into each child in sorted order. An error returned by
 * any visit climbs back through every level and ends the walk. ListDirNames shares the sorting but
 * drops the names marked inexact.
 */
#include "qz_scanner/utils/dir_walk.h"

#include <algorithm>

#include "qz_scanner/platform/file_tree.h"
#include "qz_scanner/utils/path_utils.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

namespace {

base::Result<std::vector<platform::DirName>> sortedNames(const std::string& dir) {
  auto names = platform::ListDirectory(dir);
  // A failed listing is handed back as it is, with nothing to sort.
  if (!names) return names;
  // std::string compares its characters as unsigned bytes.
  std::sort(names->begin(), names->end(),
            [](const platform::DirName& a, const platform::DirName& b) { return a.Name < b.Name; });
  return names;
}

// The directory is visited before any child, so the visit sees a parent first; recursion goes as
// deep as the tree.
base::Status walkEntry(const WalkEntry& entry, const WalkVisit& visit, const WalkSkip& skipped) {
  if (!entry.Info.IsDir()) return visit(entry, {});
  auto names = sortedNames(entry.Path);
  const base::Status listed = names ? base::Status{} : base::Status(std::unexpected(names.error()));
  // When the listing failed, the visit's own result ends this directory: a success lets the caller
  // go on with the siblings.
  if (auto st = visit(entry, listed); !st || !names) return st;
  for (const platform::DirName& dirName : *names) {
    const std::string& name = dirName.Name;
    if (!dirName.Exact) {
      base::Error unreadable("The name of [" + AppendPathElement(entry.Path, name) +
                             "] cannot be read: the entry is skipped");
      if (skipped) {
        skipped(unreadable);
      } else {
        LogWarn(unreadable.message());
      }
      continue;
    }
    WalkEntry child;
    child.Path = AppendPathElement(entry.Path, name);
    // For example, RelativePath "a" and name "b" give "a/b"; the root's children get the bare
    // name, since the root's RelativePath is "".
    child.RelativePath = entry.RelativePath.empty() ? name : entry.RelativePath + "/" + name;
    // Lstat examines the entry itself, so a link is visited as a link and not followed.
    auto info = platform::Lstat(child.Path);
    base::Status st;
    if (info) {
      child.Info = std::move(*info);
      st = walkEntry(child, visit, skipped);
    } else {
      child.Info.Name = name;
      // An entry that cannot be examined is visited once with the error and, not being known as a
      // directory, is never descended into.
      st = visit(child, std::unexpected(info.error()));
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> ListDirNames(const std::string& dir) {
  auto listed = sortedNames(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (platform::DirName& name : *listed)
    if (name.Exact) names.push_back(std::move(name.Name));
  return names;
}

base::Status WalkTree(const std::string& root, const WalkVisit& visit, const WalkSkip& skipped) {
  WalkEntry entry;
  entry.Path = root;
  auto info = platform::Lstat(root);
  if (!info) {
    // The root's RelativePath stays "".
    entry.Info.Name = BaseName(root);
    return visit(entry, std::unexpected(info.error()));
  }
  entry.Info = std::move(*info);
  return walkEntry(entry, visit, skipped);
}

base::Status EndWalkOnError(const base::Status& walkError) {
  if (!walkError) LogWarn("Error while visiting dirs: ", walkError.error().message());
  return walkError;
}

}  // namespace utils
