// How the scanner reaches its backend: the address of a path on the backend host, and
// the HTTPS options every backend request uses (the build's trust roots).
#pragma once

#include <string>
#include <string_view>

#include "qz_scanner/http/http_client.h"

namespace config {

// "https://" + the backend host + path.
std::string BackendURL(std::string_view path);

// Points BackendURL at another host (tests that run the development backend on a port
// of their own). Call before any task that talks to the backend starts.
void SetBackendHostForTesting(std::string host);

// Options for backend and download requests: the build's sealed roots when it carries
// any, else the system's; the build's stall limit (30 s as delivered). Safe to call from
// any task.
http::HttpOptions BackendHTTPOptions();

}  // namespace config
