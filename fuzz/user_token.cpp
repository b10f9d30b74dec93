// The user token carried by the program's own file name: the whole input is argument zero.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/user_token.h"

namespace {
constexpr size_t kMaxInput = 4 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qz_fuzz::QuietReports();
  auto token = qz_scanner::getUserTokenFromFileName(qz_fuzz::Text(data, size));
  if (token && (token->empty() || token->find_first_not_of("0123456789") != std::string::npos)) abort();
  return 0;
}
