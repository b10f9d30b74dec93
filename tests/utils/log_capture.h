// LogCapture: the log lines written while it lives, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qz_scanner/utils/utils_debug.h"

namespace utils_test {

class LogCapture {
 public:
  LogCapture() {
    utils::SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { utils::SetLogSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that hold `needle`.
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace utils_test
