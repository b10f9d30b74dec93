// Reading files from disk: the whole of a small file under a cap, and the chunked reads of
// the streaming readers (the digests, the hash queue, the ZIP and gzip writers).
//
// Every file read whole is a file from outside the process (a browser's preference file,
// an extension's install manifest): it gets its cap before any of it is read, and a file
// past the cap is an ordinary error, never an allocation failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <fstream>
#include <string>

namespace utils {

// Why ReadFileCapped gave up. The callers phrase it for their own readers, so its parts
// are kept apart.
struct FileReadError {
  enum class Kind {
    kOpen,      // the file could not be examined or opened: missing, a directory, no permission
    kRead,      // a read failed part-way
    kTooLarge,  // the file holds more than the cap
  };
  Kind kind = Kind::kOpen;
  std::string reason;  // kOpen, kRead: the system's words ("No such file or directory")
  uint64_t size = 0;   // kTooLarge: the file's size, or the bytes read once the read passed the cap
};

// The whole content of the file at `path`, at most `maxBytes` of it. The size is looked up
// first and a larger file refused unread; the read itself is capped as well, in case the
// file grows after its size was taken. Only as much memory as the file's size is reserved.
std::expected<std::string, FileReadError> ReadFileCapped(const std::string& path, uint64_t maxBytes);

// Reads up to `n` bytes into `buf` and sets `got`; false on a read error (the end of the
// file is not one), with the system's error number in `err`.
bool ReadChunk(std::ifstream& in, unsigned char* buf, size_t n, size_t& got, int& err);

// The text of a failed open, read or write of a file stream from the errno it left (the
// streams keep no error of their own); 0 reads as an input/output error.
std::string ErrnoText(int err);

}  // namespace utils
