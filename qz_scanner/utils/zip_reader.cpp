#include "qz_scanner/utils/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <fstream>
#include <system_error>

#include "qz_scanner/utils/path_utils.h"

namespace utils {
namespace {

// Pieces of a member go through a buffer of this size: memory does not grow with the
// member, and the per-call cost of libzip vanishes beside the inflating.
constexpr size_t kChunkSize = 64 * 1024;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

}  // namespace

struct ZipReader::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    // Read-only: discarding never writes anything back.
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipReader::ZipReader(std::string path, std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries)
    : path_(std::move(path)), handle_(std::move(handle)), entries_(std::move(entries)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

namespace {

// One open of the archive read-only, through a source rather than zip_open: its error keeps
// the system's reason ("No such file or directory", "Is a directory") beside libzip's own.
// On failure `text` is "zip <path>: <reason>" and `code` libzip's error code.
zip_t* openArchive(const std::string& path, int flags, std::string& text, int& code) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = nullptr;
  if (zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error)) {
    archive = zip_open_from_source(source, flags, &error);
    if (archive == nullptr) zip_source_free(source);
  }
  if (archive == nullptr) {
    text = "zip " + path + ": " + zip_error_strerror(&error);
    code = zip_error_code_zip(&error);
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace

base::Result<ZipReader> ZipReader::Open(const std::string& path, const ZipOpenOptions& options) {
  std::string text;
  int code = ZIP_ER_OK;
  auto handle = std::make_unique<Handle>();
  handle->archive = openArchive(path, ZIP_RDONLY | (options.checkConsistency ? ZIP_CHECKCONS : 0), text, code);
  std::optional<base::Error> inconsistency;
  if (handle->archive == nullptr && options.checkConsistency && options.openInconsistent) {
    // The checks end at the first fault; duplicate names are checked last, after every
    // local header has been compared, so that code alone means the rest passed.
    if (code != ZIP_ER_EXISTS) inconsistency = base::Error(text);
    handle->archive = openArchive(path, ZIP_RDONLY, text, code);
  }
  if (handle->archive == nullptr) return base::Fail(std::move(text));
  if (options.openInconsistent && !inconsistency) {
    // libzip takes the first of several end records that make a sound directory; readers
    // that search from the end take the last. A second archive in the comment is such a
    // record: they would list its members instead.
    int length = 0;
    const char* comment = zip_get_archive_comment(handle->archive, &length, ZIP_FL_ENC_RAW);
    if (comment != nullptr && length > 0 &&
        std::string_view(comment, static_cast<size_t>(length)).find("PK\x05\x06") != std::string_view::npos) {
      inconsistency = base::Error("zip " + path + ": the archive comment holds another end of central directory");
    }
  }

  zip_int64_t count = zip_get_num_entries(handle->archive, 0);
  if (count < 0) return base::Fail("zip " + path + ": the central directory cannot be read");
  if (static_cast<uint64_t>(count) > options.maxEntries) {
    return base::Fail("zip " + path + ": " + std::to_string(count) + " members, more than the limit of " +
                      std::to_string(options.maxEntries));
  }

  const zip_flags_t nameFlags = options.rawNames ? ZIP_FL_ENC_RAW : 0;
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(handle->archive, static_cast<zip_uint64_t>(i), nameFlags, &st) != 0) {
      return base::Fail("zip " + path + ": member " + std::to_string(i) + ": " + zip_strerror(handle->archive));
    }
    ZipEntry e;
    e.Index = static_cast<uint64_t>(i);
    if (st.valid & ZIP_STAT_NAME) e.Name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.Size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.CompressedSize = st.comp_size;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.Method = st.comp_method;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.Encrypted = st.encryption_method != ZIP_EM_NONE;
    entries.push_back(std::move(e));
  }
  ZipReader reader(path, std::move(handle), std::move(entries));
  reader.inconsistency_ = std::move(inconsistency);
  return reader;
}

base::Error ZipReader::memberError(const ZipEntry& entry, std::string_view what) const {
  return base::Error("zip " + path_ + ": " + entry.Name + ": " + std::string(what));
}

base::Status ZipReader::ReadEntryTo(uint64_t index, uint64_t maxSize, const Sink& sink) {
  if (index >= entries_.size()) {
    return base::Fail("zip " + path_ + ": no member " + std::to_string(index) + " (the archive has " +
                      std::to_string(entries_.size()) + ")");
  }
  const ZipEntry& entry = entries_[index];
  if (entry.Size > maxSize) {
    return base::Fail(memberError(entry, "declares " + std::to_string(entry.Size) + " bytes, more than the limit of " +
                                  std::to_string(maxSize)));
  }
  if (entry.Encrypted) return base::Fail(memberError(entry, "encrypted members are not read"));
  if (entry.Method != kMethodStored && entry.Method != kMethodDeflated)
    return base::Fail(memberError(entry, "unsupported compression method " + std::to_string(entry.Method)));

  zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
  if (file == nullptr) return base::Fail(memberError(entry, std::string("open: ") + zip_strerror(handle_->archive)));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};

  std::array<char, kChunkSize> buf;
  uint64_t remaining = entry.Size;
  for (;;) {
    // Once the declared size is in, one more byte is asked for: its arrival proves the data
    // run long, and the end of the stream is where libzip checks the CRC-32.
    const uint64_t want = remaining == 0 ? 1 : std::min<uint64_t>(remaining, buf.size());
    zip_int64_t got = zip_fread(file, buf.data(), want);
    if (got < 0) return base::Fail(memberError(entry, std::string("read: ") + zip_error_strerror(zip_file_get_error(file))));
    if (got == 0) {
      if (remaining != 0) {
        return base::Fail(memberError(entry, "the data end after " + std::to_string(entry.Size - remaining) +
                                      " of the declared " + std::to_string(entry.Size) + " bytes"));
      }
      return {};
    }
    if (remaining == 0)
      return base::Fail(memberError(entry, "the data run past the declared " + std::to_string(entry.Size) + " bytes"));
    remaining -= static_cast<uint64_t>(got);
    if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(got))); !st) return st;
  }
}

base::Result<std::string> ZipReader::ReadEntry(uint64_t index, uint64_t maxSize) {
  std::string out;
  if (index < entries_.size() && entries_[index].Size <= maxSize) out.reserve(static_cast<size_t>(entries_[index].Size));
  auto st = ReadEntryTo(index, maxSize, [&](std::string_view chunk) -> base::Status {
    out.append(chunk);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Status ZipReader::CopyEntryToFile(uint64_t index, uint64_t maxSize, const std::string& destination) {
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);  // the pieces are large: no second buffer
  errno = 0;
  out.open(ToFsPath(destination), std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return base::Fail("open " + destination + ": " + std::error_code(errno ? errno : EIO, std::generic_category()).message());
  }
  base::Status st = ReadEntryTo(index, maxSize, [&](std::string_view chunk) -> base::Status {
    errno = 0;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      return base::Fail("write " + destination + ": " +
                        std::error_code(errno ? errno : EIO, std::generic_category()).message());
    }
    return {};
  });
  out.close();
  if (st && out.fail()) st = base::Fail("write " + destination + ": the file could not be closed");
  if (!st) {
    std::error_code ec;
    std::filesystem::remove(ToFsPath(destination), ec);
  }
  return st;
}

std::string ZipEntryBaseName(std::string_view storedName) {
  size_t slash = storedName.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? storedName : storedName.substr(slash + 1));
}

base::Result<std::string> ZipEntrySafePath(std::string_view storedName) {
  auto unsafe = [&](std::string_view why) {
    return base::Fail("zip entry name \"" + std::string(storedName) + "\" is unsafe: " + std::string(why));
  };
  if (storedName.find('\0') != std::string_view::npos) return unsafe("it holds a NUL byte");
  if (storedName.empty()) return unsafe("it is empty");
  if (storedName.front() == '/' || storedName.front() == '\\') return unsafe("it is absolute");
  if (storedName.size() >= 2 && storedName[1] == ':') return unsafe("it starts with a drive letter");
  std::string out;
  size_t start = 0;
  while (start <= storedName.size()) {
    size_t end = storedName.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = storedName.size();
    std::string_view elem = storedName.substr(start, end - start);
    if (elem == "..") return unsafe("it climbs out with \"..\"");
    if (!elem.empty() && elem != ".") {
      if (!out.empty()) out += '/';
      out += elem;
    }
    start = end + 1;
  }
  if (out.empty()) return unsafe("it names no file");
  return out;
}

}  // namespace utils
