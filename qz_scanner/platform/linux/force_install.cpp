#include "qz_scanner/platform/force_install.h"

namespace platform {

// Chrome reads its managed policies from the first folder, Chromium (and the browsers built
// on it that keep its layout) from the second.
ForceInstallPlaces DefaultForceInstallPlaces() {
  ForceInstallPlaces places;
  places.policyDirs = {"/etc/opt/chrome/policies/managed", "/etc/chromium/policies/managed"};
  return places;
}

}  // namespace platform
