// Executors: every pool of worker threads the program has, and every task it leaves
// running on a thread of its own.
//
// This is the one list. A pool is made here on first use and never destroyed (a unit
// may still run while the process exits: a phase that timed out leaves its work going);
// no other file constructs a ThreadPool. The pools sit in utils, the lowest package that
// has ThreadPool, even those only the scanners use.
//
// Pools (size; owner; what its units may wait on)
//
//   ClassificationPool  kClassificationWorkers (16). MalwareScannerBase::classifyScanResult,
//                       one unit per found item: the "SCANNER_DATA" post, and for "FETCH" the
//                       sample's compression and upload. A unit waits on the backend, on the
//                       compression pool (the sample's gzip chunks, CompressFileGzip) and on
//                       room in the report queue (api::ReportChan).
//   HashingPool         HashingWorkers(): one per core, at least two. The recent-downloads
//                       scan, one unit per admitted archive (read, copied, hashed). A unit
//                       waits on its own reads and on a split-hash helper (below), on no pool.
//   CompressionPool     CompressionWorkers(): one per core. The members of a ZIP archive
//                       (zip_writer.cpp) and the chunks of a gzip sample (gzip_writer.cpp).
//                       A chunk unit waits on nothing; a member unit waits for its archive's
//                       writer (the caller of ZipArchiveDirectory) to take its output, which
//                       is safe because units start in submission order: the member the
//                       writer waits for has always started. No unit submits to or waits on
//                       another pool. Beside it, the gzip chunk slots (gzip_writer.cpp):
//                       GzipChunksInFlight() chunks in flight across the process, which a
//                       gzip caller waits for; a caller without a chunk of its own in flight
//                       is the only one that blocks on them, so callers never wait in a ring.
//   hash queue          HashQueueWorkers(): one per core. utils::HashFileQueued
//                       (hash_queue.cpp) owns its workers, which hash several files at once;
//                       a worker waits on its reads and on a split-hash helper, and runs each
//                       file's `done` (which must not block).
//
// Which may wait on which: the phase tasks (startScan, waitForScanComplete, doCleanup) on
// every pool; the classification pool on the compression pool; no pool on the hashing
// pool, the hash queue or the classification pool. A unit never waits on a unit of its own
// pool (with every worker waiting, the awaited unit would never start).
//
// Helper threads, joined by their caller:
//   split-hash helper    hashSplit (digests_detail.h): one thread per file of at least
//                        kSplitHashMinBytes while it is hashed (SHA-1 and SHA-256 beside the
//                        caller's MD5), joined before the digests return. Its callers are
//                        GetFileHashes (hashing pool units, the scanners' phase tasks) and
//                        the hash queue's workers.
//   deadline task,       local_server.cpp, page_server.cpp: joined when the server stops
//   head watch           (tests; the program's server serves until the process ends).
//   libmicrohttpd        the page server's own pool (PageServer::kPoolThreads), the library's.
//
// Detached tasks, never joined: each may still run when the run ends, which is why the
// process leaves with std::_Exit (no static destructor runs under them).
//
//   report poster        api.cpp, api::Init: drains the run context's report queue (it
//                        holds that queue and the count of report work, never destroyed);
//                        api::Shutdown closes the queue and waits (a WaitGroup) for the rest
//                        to be posted, the thread's own end is never waited for.
//   page-request task    controller.cpp, Init: answers the local server's
//                        "DOM_MSG_GET_STATUS" for as long as the page asks, up to the end.
//   phase tasks          controller.cpp, runPhase: one per scanner per phase; one past its
//                        phase's limit keeps running and is never waited for again.
//   scanner download     dropper.cpp, Dropper::Init: the external scanner's download (it
//                        holds its Dropper), bounded by its own time limit; WaitForDownload
//                        waits for it, a run that ends before the external scanner's turn
//                        does not.
//   scan-session poll    dropper.cpp, RunAndWaitForExternalScanner: asks for "FINISH" until
//                        it comes; past the wait's limit it polls on until the process ends.
//   status relay,        local_server.cpp: wait on the page-request task and the report
//   scanner release      queue for as long as those take; they hold the server's state.
//   pool workers         thread_pool.h: the workers of the pools above, started on demand up
//                        to the pool's size; they wait for units until the process ends.
//   hash queue workers   hash_queue.cpp: started with the queue; they wait for files until
//                        the process ends.
//
// The pool and hash queue workers, the report poster, the scanner download and the scan
// state poll start through StartDetachedTask; the controller's and the local server's tasks
// guard their bodies themselves (they report what fails to the backend).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "qz_scanner/base/error.h"

namespace utils {

class ThreadPool;

// The processor's cores, at least one.
size_t CoreCount();

// Classifications are synchronous HTTPS posts to one backend: sixteen at a time keep the
// connection pool busy without flooding it.
inline constexpr size_t kClassificationWorkers = 16;
ThreadPool& ClassificationPool();

// Archives are read, copied and hashed one per unit: the work is bound by the cores once
// the files sit in the page cache. At least two, so that one large archive never holds up
// every other.
size_t HashingWorkers();
ThreadPool& HashingPool();

// Deflate is where archives and samples spend their time, several times what the digests
// cost per byte: one worker per core.
size_t CompressionWorkers();
ThreadPool& CompressionPool();

// The gzip chunks in flight across the process (each holds its input and then its output,
// about half a MiB): two per compression worker keep the workers busy while the callers
// write, two more let a caller start while all are taken.
size_t GzipChunksInFlight();

// The hash queue's workers: one per core.
size_t HashQueueWorkers();

// Runs `body` on a new thread that is never joined, under utils::RunGuarded: what it throws
// is logged as "<what> failed: <text>" and ends only that thread. Fails, naming `what`,
// when no thread can be started.
base::Status StartDetachedTask(std::string_view what, std::function<void()> body);

}  // namespace utils
