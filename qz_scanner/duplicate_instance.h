// The duplicate-instance check: before this instance starts its own loopback server, it
// asks whoever listens on the loopback port for its "/identify" answer. A running
// scanner of this build answers with the build's application identifier; this instance
// then files its remaining reports under the running instance's user token and quits.
//
// Called once by the controller's start-up on the main task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz_scanner {

// GET https://<loopback host>:<port>/identify, the server's certificate pinned to the
// loopback certificate this program carries (sealed): only a real instance of this
// program, which holds that certificate's key, is believed. True when the answer (whatever its HTTP status) is a JSON object
// whose "ScannerID" is exactly this build's application identifier; then the user token
// is set to the answer's "SessionID". Any failure (no connection, TLS, a body that is not
// such JSON) answers false and changes nothing. Connection set-up and the TLS handshake
// are bounded to 5 seconds, the whole exchange to a few more, the answer to 64 KiB: a
// port held by something that never answers must not hold up the start.
bool checkIsDuplicateInstance(int64_t port);

// The decision on an "/identify" body: the running instance's SessionID when the body is
// a JSON object with string members ScannerID (equal to the application identifier) and
// SessionID (keys matched without regard to letter case); nullopt otherwise.
std::optional<std::string> runningInstanceSessionID(std::string_view body);

}  // namespace qz_scanner
