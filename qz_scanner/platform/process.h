// Process launch with separate arguments and a bounded wait for the exit status (the
// external scanner's run).
//
// - No shell is involved: the program gets `args` as its arguments, one element each, so
//   no value can split into several arguments or be read as shell syntax. (Windows joins
//   them into one command line quoted by the platform's standard rules.)
// - Standard input, output and error are the null device; the environment is inherited;
//   the working directory is `workingDirectory` (inherited when it is empty); no other
//   descriptor of this process reaches the child.
// - Linux starts the child in a process group of its own, so that a time-out kills what
//   it started as well. Windows places it in a job object before it runs; where the
//   system refuses that (a job inside a job that allows no nesting), it starts the child
//   outside the job it runs in (CREATE_BREAKAWAY_FROM_JOB), and where that is refused too,
//   without a job: a time-out then ends the child and the processes descended from it,
//   found by their parent process ids.
//
// The caller's task blocks until the process ends or `timeLimit` passes. Safe to call
// from any task; nothing else in this process may reap children with waitpid(-1).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qz_scanner/base/error.h"

namespace platform {

// Runs `program` with `args` and waits for it. Success is an exit status of 0; the error
// texts are
//   "exit status N"                           a non-zero exit status, in decimal;
//   "signal: <name>"                          ended by a signal;
//   "the process ran longer than N seconds and was killed";
//   "cannot start <program>: <reason>"        it could not be started.
// A limit of zero or less waits without limit.
base::Status RunProcess(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::nanoseconds timeLimit, const std::string& workingDirectory = "");

}  // namespace platform
