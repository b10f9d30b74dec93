// What every fuzz target shares: the input as text, a bound on its size, a scratch
// directory of the process's own for the targets that read files, and a process set up
// like a run that has no backend (reports are dropped, not queued for ever).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qz_scanner/api/api.h"

namespace qz_fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Closes the report queue: a ReportError on a path under test is then dropped instead of
// filling the queue, which nobody drains in a fuzz process.
inline void QuietReports() {
  static const bool closed = [] {
    api::ReportChan().Close();
    return true;
  }();
  (void)closed;
}

// A directory of this process's own, removed at exit; in memory when /dev/shm is there.
// Never destroyed, so that the removal at exit can still name it.
inline const std::string& ScratchDir() {
  static const std::string* dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    auto* made = new std::string(base + "/qz-fuzz-XXXXXX");
    if (mkdtemp(made->data()) == nullptr) abort();
    return made;
  }();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)removedAtExit;
  return *dir;
}

// A fresh, empty directory below ScratchDir for one input.
inline std::string FreshDir(std::string_view name) {
  std::string dir = ScratchDir() + "/" + std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) abort();
  return path;
}

}  // namespace qz_fuzz

// The fuzz entry point: inputs longer than `max_input` bytes are refused, reports are
// dropped, and the body that follows, `QzFuzzOne(std::string_view input)`, takes the input
// as text.
#define QZ_FUZZ_TARGET(max_input)                                            \
  static void QzFuzzOne(std::string_view input);                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    if (size > (max_input)) return -1;                                       \
    qz_fuzz::QuietReports();                                                 \
    QzFuzzOne(qz_fuzz::Text(data, size));                                    \
    return 0;                                                                \
  }                                                                          \
  static void QzFuzzOne(std::string_view input)
