// Lexical path handling with the native separator: joining and cleaning never touch the
// file system. On Linux the separator is "/". On Windows it is "\", "/" is read as one
// as well, and a leading drive ("C:") or share ("\\server\share") is kept as the path's
// volume.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace utils {

// The shortest equivalent path: repeated separators collapsed, "." elements dropped, ".."
// resolved against what precedes it (never above the root of an absolute path). An empty
// path cleans to ".".
std::string CleanPath(std::string_view path);

// `base` and `elem` joined with one separator and cleaned; an empty part is skipped, and
// an absolute `elem` is still taken as relative to `base`.
std::string JoinPath(std::string_view base, std::string_view elem);

// `dir` and `name` joined with one separator (none added when `dir` ends with one), and
// nothing cleaned: a name read from a directory's listing appended to the path it was
// listed from, so that the result names that entry whatever `dir` holds (a ".." after a
// link is left to the file system).
std::string AppendPathElement(std::string_view dir, std::string_view name);

// The last element of a path ("" for an empty path).
std::string BaseName(std::string_view path);

// The extension: from the last "." of the last element on, dot included; "" when none.
std::string Extension(std::string_view name);

// ASCII letters in lower case, every other byte as it is: for comparing extensions and
// patterns without regard to case.
std::string LowerASCII(std::string_view s);

// Path text as the callers hold it (UTF-8 bytes on every platform) as a file-system path,
// and back. On Windows the path is UTF-16, converted from and to UTF-8 here; a long
// absolute path (248 units or more) is given the extended form "\\?\" so that the
// system's file calls take it, and FsPathText drops that form again.
std::filesystem::path ToFsPath(std::string_view text);
std::string FsPathText(const std::filesystem::path& p);

}  // namespace utils
