#include "qz_scanner/config/user_token.h"

#include <mutex>

namespace config {

namespace {

struct TokenSlot {
  std::mutex mu;
  std::string token;
};

TokenSlot& slot() {
  static TokenSlot* s = new TokenSlot;  // never destroyed: read by tasks until exit
  return *s;
}

}  // namespace

std::string GetUserToken() {
  std::lock_guard lock(slot().mu);
  return slot().token;
}

void SetUserToken(std::string token) {
  std::lock_guard lock(slot().mu);
  slot().token = std::move(token);
}

}  // namespace config
