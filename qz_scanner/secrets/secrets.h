// Unsealing of the build's sealed values.
//
// A sealed value is standard base64 of a whole number of AES-128-CBC blocks, encrypted
// under the 16-byte unsealing key with the key itself as IV; the plaintext is padded
// with 0x80 and zero bytes (ISO/IEC 7816-4). Unsealed values live only in the memory
// returned to the caller: nothing here stores, logs or reports them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "qz_scanner/base/error.h"

namespace secrets {

// The plaintext. An empty plaintext when the text is not base64, the key is not 16 bytes
// long, or the decoded data is not a whole number of blocks; the error "The data was not
// padded properly" when the padding is damaged (see unpadData). Safe to call from any task.
base::Result<std::string> Decrypt(std::string_view sealed, std::span<const unsigned char> key);

// `data` without its padding: the prefix before the last non-zero byte, which must be
// 0x80. Any other last non-zero byte, or no non-zero byte at all, means the build carries
// a broken sealed value: the error "The data was not padded properly", for the caller to
// handle (the data is wiped).
base::Result<std::string> unpadData(std::string data);

// Convenience: Decrypt with the build's unsealing key.
base::Result<std::string> Unseal(std::string_view sealed);

}  // namespace secrets
