#include "qz_scanner/config/backend.h"

#include "qz_build_settings.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/secrets/sealed_values.h"
#include "qz_scanner/secrets/secrets.h"

namespace config {

namespace {

// The trust roots are public, but travel sealed like every other embedded PEM text.
// Unsealed once and kept for the life of the process (never destroyed: tasks may still
// be posting while the process exits).
std::string_view backendRoots() {
  static const base::NoDestructor<std::string> roots([] {
    if (secrets::sealed::kBackendRoots.empty()) return std::string();
    // Roots that cannot be unsealed must not mean the system's roots: a text without a
    // certificate makes every verification, and so every backend request, fail.
    auto roots = secrets::Unseal(secrets::sealed::kBackendRoots);
    return roots && !roots->empty() ? std::move(*roots) : std::string("no usable trust roots");
  }());
  return *roots;
}

}  // namespace

std::string_view DefaultBackendHost() { return build_settings::kBackendHost; }

std::string BackendURL(std::string_view host, std::string_view path) {
  std::string url = "https://";
  url += host;
  url += path;
  return url;
}

http::HttpOptions BackendHTTPOptions() {
  http::HttpOptions options;
  options.caRootsPEM = backendRoots();
  options.stallTimeout = std::chrono::seconds(build_settings::kBackendStallLimitSec);
  return options;
}

}  // namespace config
