/*
 * Turns system-clock time points into whole Unix seconds.
 */
#include "qz_scanner/utils/unix_time.h"

namespace utils {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // floor, not duration_cast: -1.5 s gives -2.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t NowUnixSeconds() { return UnixSeconds(std::chrono::system_clock::now()); }

}  // namespace utils
