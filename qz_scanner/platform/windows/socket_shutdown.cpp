/*
 * Stops sending and receiving on a Winsock socket, ignoring any failure.
 */
#include "qz_scanner/platform/socket_shutdown.h"

#include <winsock2.h>

namespace platform {

void ShutdownSocket(intptr_t socket) { (void)::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace platform
