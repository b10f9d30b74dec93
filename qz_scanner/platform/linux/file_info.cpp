/*
 * Lstat describes a path without following a final symlink. It reports the last path component as
 * the name, the size, the whole-second modification time, and the kind; any kind other than
 * regular file, directory or link leaves Kind at its default.
 */
#include "qz_scanner/platform/file_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform {

base::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail("lstat " + path + ": " + std::strerror(errno));
  FileInfo info;
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  // After trailing slashes are dropped: "/a/b/" gives "b", "/" stays "/", and "name" with no slash
  // is kept whole.
  info.Name = std::string(slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1));
  info.Size = static_cast<int64_t>(st.st_size);
  // tv_nsec is never negative, so tv_sec is already the time rounded down.
  info.ModTimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (S_ISREG(st.st_mode)) {
    info.Kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.Kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.Kind = FileKind::kSymlink;
  }
  return info;
}

}  // namespace platform
