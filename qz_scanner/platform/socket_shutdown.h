// Ending a connection that another library owns (the loopback server's HTTP library):
// both directions of the connected socket are shut down without closing it, so that its
// owner sees the end at its next poll and closes the connection itself, and the socket's
// handle stays valid until then.
#pragma once

#include <cstdint>

namespace platform {

// `socket`: the platform's socket handle (a descriptor, or a Winsock SOCKET), as an integer.
void ShutdownSocket(intptr_t socket);

}  // namespace platform
