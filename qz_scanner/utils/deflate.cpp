#include "qz_scanner/utils/deflate.h"

#include <memory>
#include <thread>

namespace utils::deflate_detail {

Deflater& workerDeflater(int level) {
  thread_local std::unique_ptr<Deflater> level5, level9;
  std::unique_ptr<Deflater>& d = level == Z_BEST_COMPRESSION ? level9 : level5;
  if (!d || !d->ok()) d = std::make_unique<Deflater>(level);
  return *d;
}

ThreadPool& compressionPool() {
  static auto* pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace utils::deflate_detail
