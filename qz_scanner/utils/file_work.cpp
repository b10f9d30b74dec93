#include "qz_scanner/utils/file_work.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace utils {

namespace {

// The stop flag and the number of units in flight change together under one lock, so
// that a unit either began before the stop (and is waited for) or is refused.
struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  int64_t inFlight = 0;
};

Gate& gate() {
  static auto* g = new Gate;  // never destroyed: background tasks may still pass it at exit
  return *g;
}

}  // namespace

FileWork::~FileWork() {
  if (!active_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (--g.inFlight == 0) g.idle.notify_all();
}

std::optional<FileWork> BeginFileWork() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (g.stopped) return std::nullopt;
  ++g.inFlight;
  return FileWork();
}

base::Error FileWorkRefused() { return base::Error("File work refused: the scan has stopped"); }

void StopFileWork() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.stopped = true;
}

bool FileWorkStopped() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  return g.stopped;
}

bool WaitForFileWork(std::chrono::nanoseconds limit) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  return g.idle.wait_for(lock, limit, [&] { return g.inFlight == 0; });
}

}  // namespace utils
