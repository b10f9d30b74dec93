// Test helpers for reading back what the writers wrote: a whole deflate stream inflated,
// and little-endian fields.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils_test {

// The whole of one stream in `data`: raw deflate with windowBits -MAX_WBITS, a gzip member
// with 16 + MAX_WBITS. A stream that does not end exactly at the end of `data` fails the
// test, naming `what` ("deflate stream", "gzip member").
inline std::string Inflate(std::string_view data, int windowBits, const char* what) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the " << what;
  inflateEnd(&zs);
  return out;
}

// The `bytes`-byte little-endian field of `s` at `at`; reading past the end fails the test.
inline uint32_t LittleEndian(const std::string& s, size_t at, int bytes) {
  if (at + bytes > s.size()) {
    ADD_FAILURE() << "read past the end at " << at;
    return 0;
  }
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace utils_test
