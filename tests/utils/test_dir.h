// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace utils_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("qz_utils_test_" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << p;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic bytes that compress somewhat, like real files: words drawn from a small
// vocabulary mixed with raw noise.
inline std::string MixedContent(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  static constexpr std::string_view kWords[] = {"scan ", "extension ", "manifest ", "{\"id\":", "0x7f, ", "\n"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    if (gen() % 4 == 0) {
      out.push_back(static_cast<char>(gen()));
    } else {
      out += kWords[gen() % std::size(kWords)];
    }
  }
  out.resize(size);
  return out;
}

}  // namespace utils_test
