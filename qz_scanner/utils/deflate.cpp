/*
 * Keeps one compressor per thread and per level, and closes a compressed output file. A write or
 * close failure removes the partial file.
 */
#include "qz_scanner/utils/deflate.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/path_utils.h"

namespace utils::deflate_detail {

Deflater& workerDeflater(int level) {
  thread_local std::unique_ptr<Deflater> level5, level9;
  // Any level other than Z_BEST_COMPRESSION uses the level5 slot.
  std::unique_ptr<Deflater>& d = level == Z_BEST_COMPRESSION ? level9 : level5;
  if (!d || !d->ok()) d = std::make_unique<Deflater>(level);
  return *d;
}

base::Status FinishOutput(std::ofstream& out, const std::string& destination, base::Status written,
                          std::string_view context) {
  if (written) {
    // Cleared so the close error text shows this close's errno, not an earlier one.
    errno = 0;
    out.close();
    if (!out.fail()) return {};
    written = base::Fail(std::string(context) + "close " + destination + ": " + ErrnoText(errno));
  }
  out.close();
  std::error_code removed;
  // A failed removal is ignored, and the write or close error is returned.
  std::filesystem::remove(ToFsPath(destination), removed);
  return written;
}

}  // namespace utils::deflate_detail
