#include "qz_scanner/platform/system_proxy.h"

namespace platform {

// The system settings name no proxy, so every URL answers nullopt.
std::optional<std::string> SystemProxyFor(const std::string& /*url*/) { return std::nullopt; }

}  // namespace platform
