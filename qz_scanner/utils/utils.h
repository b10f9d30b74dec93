// Small shared helpers: a bounded wait on a counter of outstanding tasks, and configured
// seconds as a duration.
#pragma once

#include <chrono>
#include <cstdint>

#include "qz_scanner/utils/wait_group.h"

namespace utils {

// Waits until `counter` reaches zero or `limit` passes, whichever comes first; true when
// the limit passed first. Only the caller blocks. The counted tasks are never interrupted:
// they go on, holding their own copies of the counter, which outlives this wait.
//   - a counter already at zero answers false at once, whatever the limit;
//   - a limit of zero or less on a busy counter answers true at once.
// Callers: the controller's phases (TimeoutSec), the loopback server's shutdown (60 s),
// the external scanner (3600 s).
bool DidWaitTimeout(const WaitGroup& counter, std::chrono::nanoseconds limit);

// A number of seconds from the configuration as a duration in nanoseconds. Values beyond
// the type's range saturate at its largest (or smallest) value instead of wrapping, so a
// huge TimeoutSec means the longest wait there is, never a negative or tiny one.
std::chrono::nanoseconds SaturatingSeconds(int64_t seconds);

}  // namespace utils
