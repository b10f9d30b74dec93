// The gate every unit of work on the run's temporary files passes through.
//
// A scanner phase that times out leaves its tasks running in the background (discoveries,
// classifications), and shutdown later deletes the working directory under them. So that
// no copy, archive or sample is made once the run has given up on that work, each unit
// that makes or writes a file in the working directory, and each sample upload, holds a
// FileWork for as long as it runs:
//   - BeginFileWork refuses (nullopt) once StopFileWork has been called; the unit is then
//     not started and its caller treats it as a failure of that unit;
//   - WaitForFileWork lets shutdown wait, for a bounded time, until the units already in
//     flight have ended, before it deletes the directory.
// The controller calls StopFileWork when a scanner phase times out and when shutdown
// begins. Everything here is safe from any task.
#pragma once

#include <chrono>
#include <optional>

#include "qz_scanner/base/error.h"

namespace utils {

// One unit of file work in flight; ends when destroyed.
class FileWork {
 public:
  FileWork(FileWork&& other) noexcept : active_(other.active_) { other.active_ = false; }
  FileWork& operator=(FileWork&&) = delete;
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;
  ~FileWork();

 private:
  friend std::optional<FileWork> BeginFileWork();
  FileWork() = default;
  bool active_ = true;
};

// A new unit of work, or nullopt once file work has been stopped.
std::optional<FileWork> BeginFileWork();

// The error of a unit that was refused: "File work refused: the scan has stopped".
base::Error FileWorkRefused();

// From now on no unit begins; units in flight go on to their end.
void StopFileWork();
bool FileWorkStopped();

// True when no unit is in flight, waiting at most `limit` for the last to end.
bool WaitForFileWork(std::chrono::nanoseconds limit);

}  // namespace utils
