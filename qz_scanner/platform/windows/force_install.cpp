/*
 * Returns the default force-install places: the policy registry key paths of four browsers, with
 * every other member left at its default.
 */
#include "qz_scanner/platform/force_install.h"

namespace platform {

ForceInstallPlaces DefaultForceInstallPlaces() {
  ForceInstallPlaces places;
  places.policyKeys = {u"SOFTWARE\\Policies\\Google\\Chrome", u"SOFTWARE\\Policies\\Microsoft\\Edge",
                       u"SOFTWARE\\Policies\\BraveSoftware\\Brave", u"SOFTWARE\\Policies\\Chromium"};
  return places;
}

}  // namespace platform
