// The proxy that the user's system settings name for an HTTPS request.
//
// Windows: the user's Internet settings as WinHTTP reads them
// (WinHttpGetIEProxyConfigForCurrentUser): an auto-configuration script, named or detected,
// is asked through WinHttpGetProxyForUrl; otherwise the proxy list and its bypass list
// ("<local>": host names without a dot). winhttp.dll is loaded from the system folder when
// first needed. A host's answer is kept for the rest of the run (detection may take seconds).
// Linux: the system names none; libcurl reads its environment variables (https_proxy,
// no_proxy, ...) as it always does.
#pragma once

#include <optional>
#include <string>

namespace platform {

// For `url` (https://host[:port]/...): nullopt when the system settings name nothing (the
// HTTP library's own defaults apply), "" for a direct connection, else the proxy as libcurl
// takes it ("http://proxy.example:8080").
std::optional<std::string> SystemProxyFor(const std::string& url);

}  // namespace platform
