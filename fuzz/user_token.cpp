// The user token carried by the program's own file name: the whole input is argument zero.
#include "fuzz/fuzz_support.h"
#include "qz_scanner/config/user_token.h"

QZ_FUZZ_TARGET(4 * 1024) {
  auto token = config::getUserTokenFromFileName(input);
  if (token && (token->empty() || token->find_first_not_of("0123456789") != std::string::npos)) abort();
}
