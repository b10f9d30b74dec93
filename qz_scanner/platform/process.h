// Process launch with separate arguments and a bounded wait for the exit status (the
// external scanner's run).
//
// - No shell is involved: the program gets `args` as its arguments, one element each, so
//   no value can split into several arguments or be read as shell syntax. (Windows joins
//   them into one command line quoted by the platform's standard rules.)
// - Standard input, output and error are the null device; the environment and the working
//   directory are inherited; no other descriptor of this process reaches the child.
// - Linux starts the child in a process group of its own, so that a time-out kills what
//   it started as well.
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
                        std::chrono::nanoseconds timeLimit);

}  // namespace platform
