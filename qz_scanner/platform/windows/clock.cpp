/*
 * Converts a time_t to local calendar time with the thread-safe localtime_s.
 */
#include "qz_scanner/platform/clock.h"

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace platform
