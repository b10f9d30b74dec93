#include "qz_scanner/platform/library_search.h"

#include <windows.h>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {
namespace {

// The libraries linked into the program initialise themselves before main, and GnuTLS loads
// ncrypt.dll with a plain LoadLibrary there. This initialiser runs before theirs (a constructor
// of priority 101 runs before every one of the default priority), so that no library search of
// the process, not even those, looks beside the program.
DWORD restrictError = ERROR_SUCCESS;
__attribute__((constructor(101))) void restrictBeforeTheLibrariesInitialise() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) restrictError = GetLastError();
}

}  // namespace

base::Status RestrictLibrarySearch() {
  if (restrictError != ERROR_SUCCESS)
    return base::Fail("cannot limit the library search to the system folder: " + win::ErrorText(restrictError));
  return {};
}

}  // namespace platform
