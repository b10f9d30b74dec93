/*
 * Lists the network interfaces from getifaddrs, one record per AF_PACKET entry. Each record has
 * the interface's index, name, flags, MTU (read by ioctl) and hardware address, and the list is
 * sorted by index.
 */
#include "qz_scanner/platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace platform {

namespace {

// Opens a throwaway datagram socket for each SIOCGIFMTU query. Returns 0 when either the socket or
// the ioctl fails.
int interfaceMTU(const char* name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // Copying at most IFNAMSIZ-1 bytes keeps the zero terminator left by the zeroed request.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  int mtu = ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  close(fd);
  return mtu;
}

}  // namespace

base::Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail(std::string("route ip+net: ") + std::strerror(errno));

  // One record per link-layer (AF_PACKET) entry, which every interface has, up or down.
  std::vector<NetInterface> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    NetInterface ni;
    ni.Index = ll->sll_ifindex;
    ni.Name = it->ifa_name ? it->ifa_name : "";
    ni.Flags = it->ifa_flags;
    ni.MTU = interfaceMTU(ni.Name.c_str());
    // sll_halen is clamped to the size of the sll_addr array.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // An all-zero address, as a loopback interface has, leaves HardwareAddr empty.
    bool allZero = std::all_of(ll->sll_addr, ll->sll_addr + len, [](unsigned char b) { return b == 0; });
    if (!allZero) ni.HardwareAddr.assign(reinterpret_cast<const char*>(ll->sll_addr), len);
    out.push_back(std::move(ni));
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace platform
