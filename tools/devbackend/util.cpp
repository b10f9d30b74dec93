/*
 * Implements the backend's helpers with the standard library, OpenSSL's EVP digests and zlib; no
 * function keeps state between calls. The query helpers split a raw query on '&' and each pair on
 * its first '=', and decode keys with DecodeQueryComponent before comparing them, so an encoded
 * key such as access%5Ftoken is still masked. FindMember and MemberText give the handlers a key
 * lookup that ignores letter case. GunzipMd5Hex hashes the inflated output piece by piece, so the
 * whole inflated content is never held in memory.
 */
#include "tools/devbackend/util.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <zlib.h>

namespace devbackend {

namespace {

// Deleter for unique_ptr, so the digest context is freed on every early return of GunzipMd5Hex.
struct mdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Two digits per byte, high nibble first: the byte 0xA7 gives "a7".
std::string hexOf(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Value of one hexadecimal digit in either case, or -1, which DecodeQueryComponent reads as "not
// an escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> ReadFileCapped(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot open " + path);
  std::string data;
  std::array<char, 65536> chunk{};
  while (in) {
    in.read(chunk.data(), chunk.size());
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    // The cap is checked before appending, so a file of exactly cap bytes is accepted: with cap
    // 100, a 100-byte file passes and a 101-byte file fails.
    if (data.size() + static_cast<size_t>(got) > cap) {
      return base::Fail(path + " is larger than " + std::to_string(cap) + " bytes");
    }
    data.append(chunk.data(), static_cast<size_t>(got));
  }
  // The last short read sets eof and fail, which are normal; only badbit marks a read error.
  if (in.bad()) return base::Fail("cannot read " + path);
  return data;
}

std::string Md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return hexOf(digest.data(), size);
}

std::optional<std::string> GunzipMd5Hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib expect a gzip header and trailer instead of a zlib
  // stream.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::array<unsigned char, 65536> out{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = out.data();
    zs.avail_out = out.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input (Z_BUF_ERROR) or corrupt data ends the loop with rc other than Z_STREAM_END,
    // so the result is none.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // Hashes only the bytes this pass produced: the buffer size minus the space left free.
    EVP_DigestUpdate(ctx.get(), out.data(), out.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  // Input left over after the gzip stream ends means the bytes are not one complete stream, so
  // they also give none.
  if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return hexOf(digest.data(), size);
}

std::string NowISO8601() {
  auto now = std::chrono::system_clock::now();
  // Milliseconds within the second: 1234567 ms since the epoch gives .567, while the whole seconds
  // come from to_time_t.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // The exact key wins over a case variant; otherwise the first case-insensitive match in document
  // order is returned.
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::optional<std::string> MemberText(const nlohmann::ordered_json& object, std::string_view key) {
  const nlohmann::ordered_json* member = FindMember(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::string DecodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string MaskAccessToken(std::string_view rawQuery) {
  std::string out;
  size_t pos = 0;
  // Runs once per '&'-separated piece, empty ones included, so "a=1&&b" is rebuilt with its empty
  // pair and an empty query gives an empty result.
  while (pos <= rawQuery.size()) {
    size_t end = rawQuery.find('&', pos);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(pos, end - pos);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (pos != 0) out += '&';
    // Only pairs with an '=' are masked, and the key keeps its received encoding:
    // "x=1&access_token=s" becomes "x=1&access_token=***".
    if (eq != std::string_view::npos && DecodeQueryComponent(key) == "access_token") {
      out.append(key);
      out += "=***";
    } else {
      out.append(pair);
    }
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> QueryKeys(std::string_view rawQuery) {
  std::vector<std::string> keys;
  if (rawQuery.empty()) return keys;
  size_t pos = 0;
  while (pos <= rawQuery.size()) {
    size_t end = rawQuery.find('&', pos);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(pos, end - pos);
    // Empty pairs give no key, and a pair without '=' is a key on its own: "a=1&&b" gives a and b.
    if (!pair.empty()) keys.push_back(DecodeQueryComponent(pair.substr(0, pair.find('='))));
    pos = end + 1;
  }
  return keys;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // A length mismatch is set up front, but the loop still runs over all of a; b is read modulo its
  // size so the index stays in range, and an empty b counts as zero bytes.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return diff == 0;
}

}  // namespace devbackend
