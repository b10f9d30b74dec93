/*
 * Shuts both directions of a socket without closing its descriptor.
 */
#include "qz_scanner/platform/socket_shutdown.h"

#include <sys/socket.h>

namespace platform {

// The result is ignored.
void ShutdownSocket(intptr_t socket) { (void)::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace platform
