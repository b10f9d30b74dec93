/*
 * Finds the user's home directory, the program's path and the temporary directory, preferring
 * environment variables and falling back to fixed choices.
 */
#include "qz_scanner/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

base::Result<std::string> UserHomeDir() {
  // HOME is used only when it is an absolute path; otherwise the password database is asked.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to give; a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(std::string("user: lookup of the current user failed: ") + std::strerror(rc));
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0')
    return base::Fail("user: the current user has no home directory");
  return std::string(pw.pw_dir);
}

// argv0 is returned exactly as given, unresolved; null gives an empty text.
std::string ProgramPath(const char* argv0) { return argv0 != nullptr ? argv0 : ""; }

std::string SystemTempDir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') return tmp;
  return "/tmp";
}

}  // namespace platform
