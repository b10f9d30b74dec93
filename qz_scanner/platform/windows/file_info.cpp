/*
 * Reports a path's own attributes on Windows without following a link. The name is the last path
 * component after trailing separators are dropped. The size is built from its two 32-bit halves,
 * and the kind is chosen from the attribute bits.
 */
#include "qz_scanner/platform/file_info.h"

#include <string_view>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

base::Result<FileInfo> Lstat(const std::string& path) {
  // The attributes of the path itself: a reparse point (a symbolic link, a junction) is
  // reported as what it is, never followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::NativePath(path).c_str(), GetFileExInfoStandard, &data))
    return base::Fail("lstat " + path + ": " + win::ErrorText(GetLastError()));
  FileInfo info;
  std::string_view p(path);
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (p.size() > 1 && isSep(p.back())) p.remove_suffix(1);
  // "C:\dir\" is trimmed to "C:\dir" and named "dir"; a one-character path such as "/" is kept
  // whole.
  size_t sep = p.find_last_of("/\\");
  info.Name = std::string(sep == std::string_view::npos || p.size() == 1 ? p : p.substr(sep + 1));
  info.Size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.ModTimeSec = win::FileTimeToUnixSeconds(data.ftLastWriteTime);
  // The reparse bit is tested first, so a junction, which is also marked as a directory, is
  // reported as a symlink.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.Kind = FileKind::kSymlink;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.Kind = FileKind::kDirectory;
    // A directory is reported with size zero.
    info.Size = 0;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.Kind = FileKind::kRegular;
  }
  return info;
}

}  // namespace platform
