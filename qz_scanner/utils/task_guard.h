// The guard around a task's body: nothing a body throws may leave its thread (an exception
// there ends the process before the run's statistics and completion reports).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "qz_scanner/base/error.h"

namespace utils {

// Runs `body`; an exception it lets out comes back as the error "<what> failed: <text>".
template <class Body>
base::Status RunGuarded(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return {};
  } catch (const std::exception& e) {
    try {
      return base::Fail(std::string(what) + " failed: " + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return base::Fail(std::string(what) + " failed: an unknown exception");
    } catch (...) {
    }
  }
  return base::Fail("a task failed");
}

}  // namespace utils
