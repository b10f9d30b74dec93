// Where the process looks for the system's libraries that it loads while it runs.
//
// The program is started from wherever the user saved it, Downloads as a rule, a folder
// that anything downloaded can write to. Windows would look for a DLL there first;
// RestrictLibrarySearch limits every later search of this process to the system folder
// (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)), which covers the DLLs that the
// Windows build delay-loads (cmake/QzDelayLoad.cmake): nothing beside the program is ever
// loaded. Linux needs nothing (no library is searched for in the program's folder).
//
// On Windows the limit is set by an initialiser that runs before those of the linked libraries
// (GnuTLS loads a DLL in its own); RestrictLibrarySearch, called by main before anything else,
// answers whether it took hold.
#pragma once

#include "qz_scanner/base/error.h"

namespace platform {

base::Status RestrictLibrarySearch();

}  // namespace platform
