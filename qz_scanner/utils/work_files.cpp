#include "qz_scanner/utils/work_files.h"

#include <filesystem>
#include <random>
#include <string>
#include <utility>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/platform/paths.h"
#include "qz_scanner/platform/private_files.h"
#include "qz_scanner/utils/file_work.h"
#include "qz_scanner/utils/path_utils.h"

namespace utils {

namespace fs = std::filesystem;

namespace {

// Nine decimal digits, 000000000 to 999999999. Each task draws from its own generator,
// seeded from the system's entropy source, so concurrent callers share no state.
std::string randomDigits() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uniform_int_distribution<unsigned> dist(0, 999999999);
  unsigned v = dist(gen);
  std::string digits(9, '0');
  for (int i = 8; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
  return digits;
}

constexpr int kTempNameAttempts = 10000;

// Where the digits of temporary names come from: a test may set a source while tasks of
// other tests' leftovers still create files.
struct TempNameSource {
  base::Mutex mu;
  std::function<std::string()> source GUARDED_BY(mu);
};

TempNameSource& tempNameSource() {
  static base::NoDestructor<TempNameSource> source;
  return *source;
}

// The nine digits of a new temporary name (a test may set where they come from).
std::string tempName() {
  TempNameSource& names = tempNameSource();
  base::MutexLock lock(names.mu);
  return names.source ? names.source() : randomDigits();
}

fs::path tempBase(const std::string& dir) {
  return dir.empty() ? ToFsPath(platform::SystemTempDir()) : ToFsPath(dir);
}

}  // namespace

void SetTempNameSourceForTesting(std::function<std::string()> source) {
  TempNameSource& names = tempNameSource();
  base::MutexLock lock(names.mu);
  names.source = std::move(source);
}

base::Result<std::string> CreateTempWorkingDir(const std::string& parent, const std::string& prefix) {
  fs::path base = tempBase(parent);
  for (int i = 0; i < kTempNameAttempts; ++i) {
    // Readable by the owner only (0700, an owner-only DACL on Windows): the directory
    // holds archives of the user's extensions and copies of downloaded files.
    std::string path = FsPathText(base / ToFsPath(prefix + tempName()));
    auto created = platform::CreatePrivateDirectory(path);
    if (!created) return base::Fail("Error while creating temp dir: " + created.error().message());
    if (*created) return path;
  }
  return base::Fail("Error while creating temp dir: no free name in " + FsPathText(base) + " after " +
                    std::to_string(kTempNameAttempts) + " attempts");
}

base::Result<WorkFile> CreateTempFileWithExt(FileWorkGate& gate, const std::string& dir, const std::string& ext) {
  auto work = gate.Begin();  // no new file once the run has stopped its file work
  if (!work) return base::Fail(FileWorkRefused());
  fs::path base = tempBase(dir);
  for (int i = 0; i < kTempNameAttempts; ++i) {
    // The final name itself is created exclusively: nothing another task or user put
    // there is opened, replaced or renamed over.
    std::string path = FsPathText(base / ToFsPath(tempName() + ext));
    auto created = platform::CreateExclusiveFile(path);
    if (!created) return std::unexpected(created.error());
    if (*created) return WorkFile(std::move(path), std::move(*work));
  }
  return base::Fail("open " + FsPathText(base) + ": no free name after " + std::to_string(kTempNameAttempts) + " attempts");
}

}  // namespace utils
