#include "qz_scanner/platform/loopback_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Winsock must be started before a socket is made; the listener makes its socket right
// after asking for its address. Started once and never cleaned up: sockets live until the
// process ends.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

SocketAddress LoopbackIPv4Address(uint16_t port) {
  startWinsock();
  static_assert(sizeof(sockaddr_in) <= sizeof(SocketAddress{}.storage_));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketAddress out;
  std::memcpy(out.storage_, &address, sizeof(address));
  out.size_ = sizeof(address);
  return out;
}

}  // namespace platform
