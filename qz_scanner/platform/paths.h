// Where the user's files and the system's temporary files live.
#pragma once

#include <string>

#include "qz_scanner/base/error.h"

namespace platform {

// The current user's home (profile) directory. On Linux: $HOME when it is set and
// absolute, else the account's entry in the user database. On Windows: the profile
// directory of the account the process runs as (GetUserProfileDirectoryW).
base::Result<std::string> UserHomeDir();

// The system temporary directory, without a trailing separator. On Linux: $TMPDIR when
// set, else /tmp. On Windows: what GetTempPathW answers.
std::string SystemTempDir();

// The path under which the program was started, whose file name may carry the user
// token. On Linux: the process's argument zero as main received it (`argv0`, which may
// be null). On Windows: the executable's full path (GetModuleFileNameW), since the
// arguments main receives are in the ANSI code page and may have lost characters;
// `argv0` only when that call fails.
std::string ProgramPath(const char* argv0);

}  // namespace platform
