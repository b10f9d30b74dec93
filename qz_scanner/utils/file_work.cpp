/*
 * Counts the units of file work in flight: Begin raises the count under the lock unless stopped,
 * and each FileWork lowers it once when it ends, waking WaitIdle at zero.
 */
#include "qz_scanner/utils/file_work.h"

#include <utility>

namespace utils {

FileWork& FileWork::operator=(FileWork&& other) noexcept {
  if (this != &other) {
    // Ends the unit this object already holds before taking the other's, so its count is not
    // leaked.
    end();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void FileWork::end() {
  // Clearing gate_ first makes a second call, such as the destructor's, do nothing.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->end();
}

std::optional<FileWork> FileWorkGate::Begin() {
  base::MutexLock lock(mu_);
  if (stopped_) return std::nullopt;
  ++inFlight_;
  return FileWork(this);
}

void FileWorkGate::end() {
  base::MutexLock lock(mu_);
  if (--inFlight_ == 0) idle_.NotifyAll();
}

void FileWorkGate::Stop() {
  base::MutexLock lock(mu_);
  stopped_ = true;
}

bool FileWorkGate::Stopped() const {
  base::MutexLock lock(mu_);
  return stopped_;
}

bool FileWorkGate::WaitIdle(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(mu_);
  while (inFlight_ != 0)
    if (!idle_.WaitUntil(mu_, deadline)) return inFlight_ == 0;
  return true;
}

base::Error FileWorkRefused() { return base::Error("File work refused: the scan has stopped"); }

}  // namespace utils
