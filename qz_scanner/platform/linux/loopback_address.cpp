/*
 * Builds a SocketAddress holding an IPv4 sockaddr_in for the loopback address and the given port,
 * both in network byte order. The static_assert guarantees the storage can hold it.
 */
#include "qz_scanner/platform/loopback_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace platform {

SocketAddress LoopbackIPv4Address(uint16_t port) {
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
