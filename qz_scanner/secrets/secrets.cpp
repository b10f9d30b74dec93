#include "qz_scanner/secrets/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "qz_scanner/secrets/sealed_values.h"

namespace secrets {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 (RFC 4648 section 4): whole quanta of four characters, "="
// only as padding at the very end, and no stray bits in the last quantum.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after "="
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return std::nullopt;
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

}  // namespace

base::Result<std::string> unpadData(std::string data) {
  size_t i = data.size();
  while (i > 0 && data[i - 1] == '\0') --i;
  if (i == 0 || static_cast<unsigned char>(data[i - 1]) != 0x80) {
    OPENSSL_cleanse(data.data(), data.size());
    return base::Fail("The data was not padded properly");
  }
  data.resize(i - 1);
  return data;
}

base::Result<std::string> Decrypt(std::string_view sealed, std::span<const unsigned char> key) {
  auto decoded = decodeBase64(sealed);
  if (!decoded) return {};
  if (key.size() != 16) return {};
  // Not a whole number of blocks: a correctly built program never holds such data, and
  // CBC cannot take it, so it unseals to nothing.
  if (decoded->size() % 16 != 0) return {};

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return {};
  auto* buf = reinterpret_cast<unsigned char*>(decoded->data());
  int len = 0, tail = 0;
  // Decrypted in place in the decoding buffer; the result is a prefix of it.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), key.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), buf, &len, buf, static_cast<int>(decoded->size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), buf + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::string();
  }
  return unpadData(std::move(*decoded));
}

base::Result<std::string> Unseal(std::string_view sealed) { return Decrypt(sealed, sealed::kUnsealKey); }

}  // namespace secrets
