// The process's shared queue for hashing files found on disk.
//
// Each worker keeps several queued files open at once and, where the processor can, runs
// their MD5s side by side (Md5BlocksLanes): MD5 dominates the cost of the three digests, and
// one file alone leaves most of a core idle. A large file that is its worker's only one
// while nothing waits is hashed on two threads as GetFileHashes hashes it. Memory stays
// flat: each open file has one read buffer.
#pragma once

#include <functional>
#include <string>

#include "qz_scanner/utils/digests.h"

namespace utils {

// Hashes `path` as GetFileHashes does, on the workers of the one queue of the process, and
// hands the digests to `done` there. The queue and its workers live until the process ends
// (a `done` may run after its caller's phase has timed out).
void HashFileQueued(std::string path, std::function<void(FileHashes)> done);

}  // namespace utils
