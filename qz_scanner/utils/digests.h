// Content digests: the identity of a candidate file (MD5, SHA-1 and SHA-256, in lower-case
// hexadecimal), of a file on disk, of bytes in memory, or of bytes passing through on their
// way elsewhere. Safe to call from several tasks at once; nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "qz_scanner/utils/record.h"

// The digest library's context, declared here so that callers need none of its headers.
struct evp_md_ctx_st;

namespace utils {

// The identity of a candidate file: lower-case hexadecimal digests of its content. All
// three empty stands for a file that could not be read.
struct FileHashes {
  std::string MD5;
  std::string SHA1;
  std::string SHA256;

  bool operator==(const FileHashes&) const = default;

  static constexpr std::string_view kTypeName = "utils.FileHashes";
  static constexpr auto kFields = std::make_tuple(Field("MD5", &FileHashes::MD5), Field("SHA1", &FileHashes::SHA1),
                                                  Field("SHA256", &FileHashes::SHA256));
};

// Digests of a file's content, computed in one streaming pass (memory does not grow with
// the file's size); from 4 MiB on, MD5 runs on the calling thread and SHA-1 and SHA-256 on
// a helper thread over the same read buffers. An unreadable file gives the all-empty FileHashes; nothing is reported.
// Only regular files are read, and a link is not read through: a link, directory, FIFO or
// device is unreadable.
FileHashes GetFileHashes(const std::string& path);

// Digests of bytes already in memory; empty input gives the digests of the empty string.
FileHashes GetFileHashesFromContent(std::string_view content);

// The three digests of one stream of bytes handed over in pieces, for content that passes
// through on its way elsewhere (an archive member being copied): hashed as it goes, never
// held or read twice. `Final` gives the digests once; a failure of the digest library
// anywhere, or a second call, gives the all-empty FileHashes.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void Update(std::string_view bytes);
  FileHashes Final();

 private:
  evp_md_ctx_st* ctx_[3] = {nullptr, nullptr, nullptr};
  bool ok_ = true;
  bool finished_ = false;
};

}  // namespace utils
