/*
 * Linux needs no limit on library search, so this always succeeds.
 */
#include "qz_scanner/platform/library_search.h"

namespace platform {

base::Status RestrictLibrarySearch() { return {}; }

}  // namespace platform
