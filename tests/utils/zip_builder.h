// Hand-made ZIP archives for tests: every field under the test's control, so that damaged
// and hostile archives (wrong CRC, wrong sizes, bombs, odd names) can be written as easily
// as sound ones.
//
//   std::string bytes = zip_test::BuildZip({{.name = "a.exe", .data = "MZ..."},
//                                            {.name = "b.txt", .data = "x", .deflate = false}});
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zip_test {

struct Member {
  std::string name{};
  std::string data{};                     // the uncompressed content
  bool deflate = true;                   // method 8, else stored (0)
  std::optional<std::string> payload{};    // the bytes stored in the archive, instead of data's
  std::optional<uint32_t> crc{};           // instead of data's CRC-32
  std::optional<uint32_t> declaredSize{};  // instead of data's size
  std::optional<uint16_t> method{};        // instead of 0 / 8
  uint16_t flags = 0;                    // general purpose flags (bit 0: encrypted)
  std::optional<std::string> localName{};  // name in the local header, instead of `name`
  bool dataDescriptor = false;           // streamed: flag bit 3, zeros in the local header, a descriptor after the data
};

inline uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// `data` deflated in one go; `windowBits` as deflateInit2 takes it picks the container.
inline std::string Compress(std::string_view data, int level, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A raw deflate stream (no zlib header), as ZIP members hold it.
inline std::string Deflate(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  return Compress(data, level, -MAX_WBITS);
}

// A gzip file.
inline std::string Gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  return Compress(data, level, MAX_WBITS + 16);
}

// The deflate stream of `n` zero bytes (a bomb's payload, about 1/1000 of `n`) and their
// CRC-32, made without compressing `n` bytes: after a full flush every 1 MiB of zeros
// compresses to the same bytes, so one such block is repeated. `n` is rounded up to MiB.
inline std::string DeflateZeros(uint64_t n, uint32_t* crcOut = nullptr) {
  constexpr size_t kBlock = 1 << 20;
  const std::string zeros(kBlock, '\0');
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string buf(2 * kBlock, '\0');
  auto step = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    deflate(&zs, flush);
    return buf.substr(0, buf.size() - zs.avail_out);
  };
  const uint64_t blocks = std::max<uint64_t>(1, (n + kBlock - 1) / kBlock);
  std::string out = step(zeros, Z_FULL_FLUSH);
  const std::string repeated = blocks > 1 ? step(zeros, Z_FULL_FLUSH) : std::string();
  out.reserve(out.size() + repeated.size() * (blocks - 1) + 16);
  for (uint64_t i = 1; i < blocks; ++i) out += repeated;
  out += step(std::string(), Z_FINISH);
  deflateEnd(&zs);
  if (crcOut != nullptr) {
    const uLong blockCrc = crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), kBlock);
    uLong crc = blockCrc;
    for (uint64_t i = 1; i < blocks; ++i) crc = crc32_combine(crc, blockCrc, kBlock);
    *crcOut = static_cast<uint32_t>(crc);
  }
  return out;
}

namespace detail {
inline void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
}  // namespace detail

// Local headers and data in order, then the central directory and its end record.
inline std::string BuildZip(const std::vector<Member>& members) {
  using detail::put;
  std::string out, central;
  for (const Member& m : members) {
    const std::string payload = m.payload ? *m.payload : (m.deflate ? Deflate(m.data) : m.data);
    const uint16_t method = m.method ? *m.method : (m.deflate ? 8 : 0);
    const uint32_t crc = m.crc ? *m.crc : Crc32(m.data);
    const uint32_t size = m.declaredSize ? *m.declaredSize : static_cast<uint32_t>(m.data.size());
    const std::string& localName = m.localName ? *m.localName : m.name;
    const uint64_t offset = out.size();

    const uint16_t flags = static_cast<uint16_t>(m.flags | (m.dataDescriptor ? 0x08 : 0));
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, flags, 2);
    put(out, method, 2);
    put(out, 0, 2);  // time
    put(out, 0x21, 2);  // date: 1980-01-01
    put(out, m.dataDescriptor ? 0 : crc, 4);
    put(out, m.dataDescriptor ? 0 : payload.size(), 4);
    put(out, m.dataDescriptor ? 0 : size, 4);
    put(out, localName.size(), 2);
    put(out, 0, 2);
    out += localName;
    out += payload;
    if (m.dataDescriptor) {
      put(out, 0x08074b50, 4);
      put(out, crc, 4);
      put(out, payload.size(), 4);
      put(out, size, 4);
    }

    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, flags, 2);
    put(central, method, 2);
    put(central, 0, 2);
    put(central, 0x21, 2);
    put(central, crc, 4);
    put(central, payload.size(), 4);
    put(central, size, 4);
    put(central, m.name.size(), 2);
    put(central, 0, 2);  // extra
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);  // internal attributes
    put(central, 0, 4);  // external attributes
    put(central, offset, 4);
    central += m.name;
  }
  const uint64_t cdOffset = out.size();
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, members.size(), 2);
  put(out, members.size(), 2);
  put(out, central.size(), 4);
  put(out, cdOffset, 4);
  put(out, 0, 2);
  return out;
}

// `archive` with `comment` as its archive comment (it has none of its own).
inline std::string WithComment(std::string archive, std::string_view comment) {
  archive[archive.size() - 2] = static_cast<char>(comment.size() & 0xff);
  archive[archive.size() - 1] = static_cast<char>((comment.size() >> 8) & 0xff);
  archive += comment;
  return archive;
}

}  // namespace zip_test
