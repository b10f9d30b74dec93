// The gzip samples: one file compressed for upload. Safe to call from several tasks at
// once. The destination is a work file (work_files.h) whose handle holds the run's file
// work while the compression writes it.
#pragma once

#include <cstddef>
#include <string>

#include "qz_scanner/base/error.h"

namespace utils {

// One gzip stream of `source` into `destination` (created or truncated) at level 9 with
// the fixed header 1f 8b 08 00 00000000 02 ff (no name, time 0, OS unknown), streamed.
// Both paths must be absolute, else "The source [%s] and destination [%s] must be
// absolute paths" before anything is touched. The source must be a regular file itself:
// a link is refused, never read through. Every write is checked, the finishing of the
// stream, the trailer and the close too (a full disk shows there); any failure is logged
// and returned, and the partial destination is removed.
//
// The source is read in chunks of kGzipChunkSize bytes, compressed side by side on the
// process's compression pool (each chunk primed with the 32 KiB before it and ended with
// a sync flush, so that the chunks form one deflate stream) and written in order: a fixed
// number of chunks is in flight in the whole process, so memory does not grow with the
// file's size nor with the number of samples compressed at once.
inline constexpr size_t kGzipChunkSize = 256 * 1024;
base::Status CompressFileGzip(const std::string& source, const std::string& destination);

}  // namespace utils
