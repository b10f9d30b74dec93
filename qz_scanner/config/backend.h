// How the scanner reaches its backend: the address of a path on the backend host, and
// the HTTPS options every backend request uses (the build's trust roots).
#pragma once

#include <string>
#include <string_view>

#include "qz_scanner/http/http_client.h"

namespace config {

// The build's backend host (host[:port]); tests point the run at another.
std::string_view DefaultBackendHost();

// "https://" + `host` + path (the run's: run::BackendURL).
std::string BackendURL(std::string_view host, std::string_view path);

// Options for backend and download requests: the build's sealed roots when it carries
// any, else the system's; the build's stall limit (30 s as delivered). Safe to call from
// any task.
http::HttpOptions BackendHTTPOptions();

}  // namespace config
