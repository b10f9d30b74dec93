/*
 * Creates a directory with mode 0700 or an exclusive file with mode 0600. Each call returns true
 * when it created the entry, false when the entry already existed, and an error otherwise.
 */
#include "qz_scanner/platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

base::Result<bool> CreatePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return base::Fail("mkdir " + path + ": " + std::strerror(errno));
  }
  // The mask can only have taken bits away; chmod sets the mode exactly.
  if (::chmod(path.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(path.c_str());
    return base::Fail("mkdir " + path + ": " + std::strerror(err));
  }
  return true;
}

base::Result<bool> CreateExclusiveFile(const std::string& path) {
  // O_EXCL with O_NOFOLLOW also fails with EEXIST when a symlink already has the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::Fail("open " + path + ": " + std::strerror(errno));
  }
  int rc = ::fchmod(fd, 0600);
  // errno is saved before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    ::unlink(path.c_str());
    return base::Fail("open " + path + ": " + std::strerror(err));
  }
  return true;
}

}  // namespace platform
