#include "qz_scanner/utils/utils.h"

namespace utils {

bool DidWaitTimeout(const WaitGroup& counter, std::chrono::nanoseconds limit) {
  if (counter.Count() <= 0) return false;
  if (limit <= std::chrono::nanoseconds::zero()) return true;
  return !counter.WaitFor(limit);
}

}  // namespace utils
