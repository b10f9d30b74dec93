#include "qz_scanner/platform/library_search.h"

#include <windows.h>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

base::Status RestrictLibrarySearch() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
    return base::Fail("cannot limit the library search to the system folder: " + win::ErrorText(GetLastError()));
  return {};
}

}  // namespace platform
