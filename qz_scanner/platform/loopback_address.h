// The IPv4 loopback address of a listening socket, in the platform's own socket-address
// layout, for servers whose library binds to an address given as a `struct sockaddr`
// (the loopback HTTPS server). Callers treat it as opaque bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class SocketAddress {
 public:
  // Points at the platform's socket address structure (a sockaddr_in for IPv4).
  const void* data() const { return storage_; }
  void* data() { return storage_; }
  size_t size() const { return size_; }

 private:
  friend SocketAddress LoopbackIPv4Address(uint16_t port);
  alignas(16) unsigned char storage_[128] = {};
  size_t size_ = 0;
};

// 127.0.0.1:port; port 0 lets the system choose a free port.
SocketAddress LoopbackIPv4Address(uint16_t port);

}  // namespace platform
