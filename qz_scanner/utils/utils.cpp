#include "qz_scanner/utils/utils.h"

namespace utils {

// The wait sits on the counter's own condition rather than on a helper task that would
// report "done" through a queue: nothing is left behind when the limit passes first.
bool DidWaitTimeout(const WaitGroup& counter, std::chrono::nanoseconds limit) {
  if (counter.Count() <= 0) return false;
  if (limit <= std::chrono::nanoseconds::zero()) return true;
  return !counter.WaitFor(limit);
}

std::chrono::nanoseconds SaturatingSeconds(int64_t seconds) {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kMax = ns::max().count() / std::nano::den;
  constexpr int64_t kMin = ns::min().count() / std::nano::den;
  if (seconds > kMax) return ns::max();
  if (seconds < kMin) return ns::min();
  return std::chrono::seconds(seconds);
}

}  // namespace utils
