/*
 * Reads files through binary ifstreams. ReadChunk is the one read step that ReadFileCapped and the
 * streaming readers loop over: a count below the request marks the end of the file, so each loop
 * stops at the first short read.
 */
#include "qz_scanner/utils/file_read.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "qz_scanner/utils/path_utils.h"

namespace utils {

std::string ErrnoText(int err) {
  // A stream may fail without setting errno; that case still gets a text.
  if (err == 0) return "input/output error";
  return std::error_code(err, std::generic_category()).message();
}

bool ReadChunk(std::ifstream& in, unsigned char* buf, size_t n, size_t& got, int& err) {
  // Cleared first so that an errno left by some earlier call is not reported as this read's.
  errno = 0;
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  got = static_cast<size_t>(in.gcount());
  // Failing together with eof is only the short final read, not an error.
  if (in.bad() || (in.fail() && !in.eof())) {
    err = errno;
    return false;
  }
  return true;
}

std::expected<std::string, FileReadError> ReadFileCapped(const std::string& path, uint64_t maxBytes) {
  using Kind = FileReadError::Kind;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(ToFsPath(path), ec);
  if (ec) return std::unexpected(FileReadError{Kind::kOpen, ec.message()});
  if (size > maxBytes) return std::unexpected(FileReadError{Kind::kTooLarge, {}, size});

  errno = 0;
  std::ifstream in(ToFsPath(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const int err = errno;
    return std::unexpected(
        FileReadError{Kind::kOpen, err != 0 ? std::generic_category().message(err) : std::string("cannot be opened")});
  }
  std::string text;
  // Only the looked-up size is reserved, so growth past it is bounded by the cap check below.
  text.reserve(static_cast<size_t>(size));
  std::array<unsigned char, 64 * 1024> chunk;
  for (;;) {
    size_t got = 0;
    int err = 0;
    if (!ReadChunk(in, chunk.data(), chunk.size(), got, err))
      return std::unexpected(FileReadError{Kind::kRead, std::generic_category().message(err != 0 ? err : EIO)});
    // With a 100000-byte cap and a file that grew past it, the second full chunk brings 131072
    // bytes, which is refused with size 131072.
    if (text.size() + got > maxBytes) return std::unexpected(FileReadError{Kind::kTooLarge, {}, text.size() + got});
    text.append(reinterpret_cast<const char*>(chunk.data()), got);
    // A file whose size is a whole multiple of 64 KiB ends with one more read that gets zero
    // bytes.
    if (got < chunk.size()) break;
  }
  return text;
}

}  // namespace utils
