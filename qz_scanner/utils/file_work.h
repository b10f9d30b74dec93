// The gate every unit of work on the run's temporary files passes through.
//
// A scanner phase that times out leaves its tasks running in the background (discoveries,
// classifications), and shutdown later deletes the working directory under them. So that
// no copy, archive or sample is made once the run has given up on that work, each unit
// that makes or writes a file in the working directory, and each sample upload, holds a
// FileWork for as long as it runs:
//   - Begin refuses (nullopt) once Stop has been called; the unit is then not started and
//     its caller treats it as a failure of that unit;
//   - WaitIdle lets shutdown wait, for a bounded time, until the units already in flight
//     have ended, before it deletes the directory.
// A temporary file is created holding a FileWork of its own (work_files.h), so a file is
// written only by a unit that passed the gate. The run's gate is part of the run context
// (run/run.h); the controller stops it when a scanner phase times out and when shutdown
// begins. Everything here is safe from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qz_scanner/base/error.h"
#include "qz_scanner/base/mutex.h"

namespace utils {

class FileWorkGate;

// One unit of file work in flight; ends when destroyed.
class FileWork {
 public:
  FileWork(FileWork&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  FileWork& operator=(FileWork&& other) noexcept;
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;
  ~FileWork() { end(); }

 private:
  friend class FileWorkGate;
  explicit FileWork(FileWorkGate* gate) : gate_(gate) {}
  void end();
  FileWorkGate* gate_;
};

class FileWorkGate {
 public:
  FileWorkGate() = default;
  FileWorkGate(const FileWorkGate&) = delete;
  FileWorkGate& operator=(const FileWorkGate&) = delete;

  // A new unit of work, or nullopt once file work has been stopped.
  std::optional<FileWork> Begin() EXCLUDES(mu_);
  // From now on no unit begins; units in flight go on to their end.
  void Stop() EXCLUDES(mu_);
  bool Stopped() const EXCLUDES(mu_);
  // True when no unit is in flight, waiting at most `limit` for the last to end.
  bool WaitIdle(std::chrono::nanoseconds limit) EXCLUDES(mu_);

 private:
  friend class FileWork;
  void end() EXCLUDES(mu_);

  // The stop flag and the number of units in flight change together under one lock, so
  // that a unit either began before the stop (and is waited for) or is refused.
  mutable base::Mutex mu_;
  base::CondVar idle_;
  bool stopped_ GUARDED_BY(mu_) = false;
  int64_t inFlight_ GUARDED_BY(mu_) = 0;
};

// The error of a unit that was refused: "File work refused: the scan has stopped".
base::Error FileWorkRefused();

}  // namespace utils
