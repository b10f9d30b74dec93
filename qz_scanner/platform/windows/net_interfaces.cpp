/*
 * Lists the system's network adapters through GetAdaptersAddresses. Each adapter becomes a
 * NetInterface with an index, MTU, name, Linux-style flag bits and hardware address, and the list
 * is sorted by index.
 */
#include "qz_scanner/platform/net_interfaces.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

namespace {

// The flag bits of a record, as the Linux layer reports them (the IFF_ values).
constexpr unsigned kFlagUp = 0x1;
constexpr unsigned kFlagLoopback = 0x8;
constexpr unsigned kFlagPointToPoint = 0x10;
constexpr unsigned kFlagMulticast = 0x1000;

}  // namespace

base::Result<std::vector<NetInterface>> ListNetInterfaces() {
  // Every adapter the system knows, up or down, with no address family filter; the
  // addresses themselves are not needed.
  constexpr ULONG kFlags = GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                           GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // Starts at 16 KiB. On overflow the call reports the size it needs, and the buffer grows to that
  // size or to double its size, whichever is larger: 16384 bytes with 20000 needed becomes 32768.
  // After four tries a remaining overflow is reported as a failure.
  std::vector<unsigned char> buffer(16 << 10);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(std::max<size_t>(size, buffer.size() * 2));
  }
  std::vector<NetInterface> out;
  // A system with no adapters gives an empty list, not an error.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return base::Fail("GetAdaptersAddresses: " + win::ErrorText(rc));

  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    NetInterface ni;
    // An adapter with no IPv4 index (IfIndex 0) is listed under its IPv6 index.
    ni.Index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    // An MTU of 0xFFFFFFFF is reported as -1.
    ni.MTU = a->Mtu == 0xFFFFFFFF ? -1 : static_cast<int>(a->Mtu);
    ni.Name = a->FriendlyName != nullptr ? win::Narrow(a->FriendlyName) : std::string();
    if (a->OperStatus == IfOperStatusUp) ni.Flags |= kFlagUp;
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) ni.Flags |= kFlagLoopback;
    // PPP and tunnel adapters are marked point-to-point.
    if (a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL) ni.Flags |= kFlagPointToPoint;
    if ((a->Flags & IP_ADAPTER_NO_MULTICAST) == 0) ni.Flags |= kFlagMulticast;
    size_t len = std::min<size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    // The length is clamped to the array's size. An empty or all-zero address leaves HardwareAddr
    // empty.
    bool allZero = std::all_of(a->PhysicalAddress, a->PhysicalAddress + len, [](BYTE b) { return b == 0; });
    if (!allZero) ni.HardwareAddr.assign(reinterpret_cast<const char*>(a->PhysicalAddress), len);
    out.push_back(std::move(ni));
  }
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace platform
