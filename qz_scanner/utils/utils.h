// Small shared helpers: a bounded wait on a counter of outstanding tasks, a one-time
// guard and a bounded pool of workers.
#pragma once

#include <chrono>

#include "qz_scanner/utils/wait_group.h"

namespace utils {

// Waits until `counter` reaches zero or `limit` passes, whichever comes first; true when
// the limit passed first. The counted tasks are never interrupted: they go on, holding
// their own copies of the counter. A limit of zero or less on a busy counter answers true
// at once.
bool DidWaitTimeout(const WaitGroup& counter, std::chrono::nanoseconds limit);

}  // namespace utils
