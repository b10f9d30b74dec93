// Where the user's files and the system's temporary files live.
#pragma once

#include <string>

#include "qz_scanner/utils/error.h"

namespace platform {

// The current user's home (profile) directory. On Linux: $HOME when it is set and
// absolute, else the account's entry in the user database.
utils::Result<std::string> UserHomeDir();

// The system temporary directory: $TMPDIR when set, else /tmp.
std::string SystemTempDir();

}  // namespace platform
