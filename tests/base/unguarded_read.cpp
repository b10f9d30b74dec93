// Shows that the clang tree's lock check bites. Compiled as that tree compiles every source
// (-Wthread-safety -Werror), this file builds; with QZ_UNGUARDED_READ defined it reads a
// GUARDED_BY member without holding its lock, and the compile must fail on clang's
// thread-safety diagnostic. The clang stage of scripts/test does both, so a compiler that
// ignored the annotations would fail the stage instead of passing every lock unchecked.
#include <cstdint>

#include "qz_scanner/base/mutex.h"

namespace {

class Counter {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    ++count_;
  }
  int64_t Count() {
#ifdef QZ_UNGUARDED_READ
    return count_;
#else
    base::MutexLock lock(mu_);
    return count_;
#endif
  }

 private:
  base::Mutex mu_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int64_t qzUnguardedReadCheck() {
  Counter counter;
  counter.Add();
  return counter.Count();
}
