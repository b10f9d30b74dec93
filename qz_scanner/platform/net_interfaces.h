// Enumeration of the machine's network interfaces with their hardware addresses.
#pragma once

#include <string>
#include <vector>

#include "qz_scanner/base/error.h"

namespace platform {

struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;  // raw bytes; empty when the interface has none
  unsigned Flags = 0;
};

// Every interface, unfiltered: loopback, tunnel, virtual and disabled ones included.
// An all-zero hardware address counts as none.
base::Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace platform
