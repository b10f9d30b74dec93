// The scanner's entry point: one controller, driven through its phases, and exit status 0
// on every path.
#include <cstdio>
#include <cstdlib>

#include "qz_scanner/controller.h"
#include "qz_scanner/platform/library_search.h"
#include "qz_scanner/platform/paths.h"

int main(int argc, char** argv) {
  // Before anything can load a library: from here on the system's libraries come from the
  // system folder only, never from the folder the program was started from. Where that
  // cannot be ensured, nothing runs.
  if (!platform::RestrictLibrarySearch()) std::_Exit(0);

  // The controller lives until the process ends: tasks the design leaves running (a
  // scanner past its time limit, a download) may still use it.
  auto* controller = new qz_scanner::ScannerController(platform::ProgramPath(argc > 0 ? argv[0] : nullptr));
  if (controller->Init()) {
    controller->Scan();
    controller->Cleanup();
    controller->RunExternalScanner();
  }
  controller->Shutdown();

  // Leave without running static destructors, so that nothing is torn down under a task
  // that is still running.
  std::fflush(nullptr);
  std::_Exit(0);
}
