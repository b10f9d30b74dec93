#include "qz_scanner/utils/digests.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "qz_scanner/utils/digests_detail.h"
#include "qz_scanner/utils/file_read.h"
#include "qz_scanner/utils/hex.h"
#include "qz_scanner/utils/path_utils.h"

namespace utils {

namespace fs = std::filesystem;

namespace digest_detail {

namespace {

// The digest methods are fetched once: an implicit fetch at every init costs a lookup in
// the provider's method store, noticeable when hashing thousands of small files.
const EVP_MD* fetchDigest(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

}  // namespace

const EVP_MD* md5Method() {
  static const EVP_MD* md = fetchDigest("MD5", EVP_md5());
  return md;
}
const EVP_MD* sha1Method() {
  static const EVP_MD* md = fetchDigest("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* sha256Method() {
  static const EVP_MD* md = fetchDigest("SHA256", EVP_sha256());
  return md;
}

std::string finalHex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return {};
  return ToHex(out, len);
}

}  // namespace digest_detail

using namespace digest_detail;

namespace {

// Files are read in pieces of this size: large enough that the per-read cost vanishes
// beside the hashing, small enough to keep memory flat whatever the file's size.
constexpr size_t kHashReadSize = 1 << 20;

}  // namespace

FileHashes GetFileHashes(const std::string& path) {
  // Only regular files have content to hash: opening a FIFO would block and a device may
  // never end. A link is not read through: what it points to is not what was found.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(ToFsPath(path), ec))) return {};
  std::ifstream in;
  // The reads are large, so the stream's own buffer would only add a copy.
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(ToFsPath(path), std::ios::in | std::ios::binary);
  if (!in.is_open()) return {};
  const uintmax_t size = fs::file_size(ToFsPath(path), ec);
  if (!ec && size >= kSplitHashMinBytes) {
    EVP_MD_CTX* ctx[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
    const EVP_MD* methods[3] = {md5Method(), sha1Method(), sha256Method()};
    bool ok = true;
    for (int i = 0; i < 3; ++i) ok = ok && ctx[i] != nullptr && EVP_DigestInit_ex2(ctx[i], methods[i], nullptr) == 1;
    uint64_t total = 0;
    bool md5Ok = true;
    ok = ok && hashSplit(
                   in, [&](const unsigned char* p, size_t n, bool) { md5Ok = md5Ok && EVP_DigestUpdate(ctx[0], p, n) == 1; },
                   ctx[1], ctx[2], total);
    FileHashes hashes;
    if (ok && md5Ok) {
      std::string md5 = finalHex(ctx[0]), sha1 = finalHex(ctx[1]), sha256 = finalHex(ctx[2]);
      if (!md5.empty() && !sha1.empty() && !sha256.empty()) hashes = FileHashes{std::move(md5), std::move(sha1), std::move(sha256)};
    }
    for (EVP_MD_CTX* c : ctx) EVP_MD_CTX_free(c);
    return hashes;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashReadSize]);
  ContentHasher hasher;
  for (;;) {
    size_t got = 0;
    int err = 0;
    if (!ReadChunk(in, buf.get(), kHashReadSize, got, err)) return {};
    hasher.Update(std::string_view(reinterpret_cast<const char*>(buf.get()), got));
    if (got < kHashReadSize) break;
  }
  return hasher.Final();
}

FileHashes GetFileHashesFromContent(std::string_view content) {
  ContentHasher hasher;
  hasher.Update(content);
  return hasher.Final();
}

// ---------------------------------------------------------------------------------------
// ContentHasher

ContentHasher::ContentHasher() {
  const EVP_MD* methods[3] = {md5Method(), sha1Method(), sha256Method()};
  for (int i = 0; i < 3; ++i) {
    ctx_[i] = EVP_MD_CTX_new();
    if (ctx_[i] == nullptr || EVP_DigestInit_ex2(ctx_[i], methods[i], nullptr) != 1) ok_ = false;
  }
}

ContentHasher::~ContentHasher() {
  for (EVP_MD_CTX* c : ctx_) EVP_MD_CTX_free(c);
}

void ContentHasher::Update(std::string_view bytes) {
  if (!ok_) return;
  // Each slice goes through the three digests in turn while it is still in the core's own
  // cache; a whole large piece would be fetched from memory three times.
  constexpr size_t kSlice = 64 * 1024;
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    size_t len = std::min(kSlice, bytes.size() - off);
    for (EVP_MD_CTX* c : ctx_) {
      if (EVP_DigestUpdate(c, bytes.data() + off, len) != 1) ok_ = false;
    }
  }
}

FileHashes ContentHasher::Final() {
  if (!ok_ || finished_) return {};
  finished_ = true;
  std::string md5 = finalHex(ctx_[0]), sha1 = finalHex(ctx_[1]), sha256 = finalHex(ctx_[2]);
  if (md5.empty() || sha1.empty() || sha256.empty()) return {};
  return FileHashes{std::move(md5), std::move(sha1), std::move(sha256)};
}

}  // namespace utils
