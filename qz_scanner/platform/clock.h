// The local clock.
#pragma once

#include <ctime>

namespace platform {

// The broken-down local time of `t`, safe to call from any task.
std::tm LocalTime(std::time_t t);

}  // namespace platform
