// The unsealing of a sealed build value: base64, AES-128-CBC, the 0x80 padding. The first
// 16 bytes are the key, the rest the sealed text; the padding check alone also gets the
// whole input.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/secrets/secrets.h"

namespace {
constexpr size_t kMaxInput = 16 * 1024;
constexpr size_t kKeySize = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qz_fuzz::QuietReports();
  if (size >= kKeySize) {
    auto plain = secrets::Decrypt(qz_fuzz::Text(data + kKeySize, size - kKeySize), {data, kKeySize});
    (void)plain;
  }
  auto unpadded = secrets::unpadData(std::string(qz_fuzz::Text(data, size)));
  (void)unpadded;
  return 0;
}
