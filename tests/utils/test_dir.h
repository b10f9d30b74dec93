// A scratch directory for one test, removed with everything in it when the test ends;
// a directory where writes soon fail; deterministic contents.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// A directory where files can take only `room` more bytes (a multiple of 4096) before a
// write fails: a 64 KiB tmpfs mounted over a scratch directory and filled up to that
// room, when the test may mount (it runs as root); otherwise the process's file size
// limit (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails with EFBIG instead of
// killing the test) while this lives, which holds each file to `room` bytes. `mounted()`
// says which: only a mounted one has a free space of its own to measure.
class SmallFileSystem {
 public:
  static constexpr size_t kSize = 64 * 1024;

  explicit SmallFileSystem(size_t room = 4096) {
    mounted_ = ::mount("tmpfs", scratch_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (mounted_) {
      std::ofstream filler(scratch_ / ".filler", std::ios::binary);
      const std::string fill(kSize - room, '\0');
      filler.write(fill.data(), static_cast<std::streamsize>(fill.size()));
      EXPECT_TRUE(filler.good()) << "the small file system could not be filled";
      return;
    }
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = room;
    limitSet_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    EXPECT_TRUE(limitSet_) << "neither a tmpfs nor a file size limit could be set up";
  }
  ~SmallFileSystem() {
    if (mounted_) {
      ::umount2(scratch_.path().c_str(), MNT_DETACH);
    } else {
      if (limitSet_) ::setrlimit(RLIMIT_FSIZE, &old_);
      ::signal(SIGXFSZ, oldHandler_);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::filesystem::path& path() const { return scratch_.path(); }
  std::filesystem::path operator/(std::string_view rel) const { return scratch_ / rel; }
  bool mounted() const { return mounted_; }

  // The names in the directory, the filler left out.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(scratch_.path())) {
      if (e.path().filename() != ".filler") names.push_back(e.path().filename().string());
    }
    return names;
  }

 private:
  ScratchDir scratch_;
  bool mounted_ = false;
  bool limitSet_ = false;
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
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

// Bytes that do not compress: deflate's output is as long as its input.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace utils_test
