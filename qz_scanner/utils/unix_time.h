// Times as the backend receives them: whole seconds since 1970-01-01 UTC, rounded down
// (a time before 1970 rounds towards the past, never towards zero).
#pragma once

#include <chrono>
#include <cstdint>

namespace utils {

int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// UnixSeconds of the system clock's present time.
int64_t NowUnixSeconds();

}  // namespace utils
