/*
 * Lists, resolves and removes directories on Linux. Listing reads names through a duplicate of an
 * open directory descriptor, and ListDirectory flags names that are not valid UTF-8, returning
 * them in display form. RemoveTree opens the parent directory and removes the entry depth-first
 * with *at calls relative to open descriptors. It keeps going after a failure and returns the
 * first one.
 */
#include "qz_scanner/platform/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qz_scanner/platform/utf16.h"

namespace platform {

namespace {

// Used for error messages and for listed names that failed IsValidUTF8.
std::string displayName(std::string_view name) { return UTF16ToUTF8(UTF8ToUTF16(name)); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  // Takes ownership of the descriptor; a negative value is allowed and is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the directory open as `fd` (the descriptor stays open).
base::Result<std::vector<std::string>> namesIn(int fd, const std::string& shown) {
  // The descriptor is duplicated because closedir closes the one fdopendir took, while the caller
  // still needs `fd`.
  int listFd = ::dup(fd);
  if (listFd < 0) return base::Fail("open " + shown + ": " + std::strerror(errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
  if (!dir) {
    const int err = errno;
    ::close(listFd);
    return base::Fail("open " + shown + ": " + std::strerror(err));
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only a changed errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::Fail("readdir " + shown + ": " + std::strerror(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Removes the entry `name` of the directory open as `parentFd`; `shown` is its path for
// messages. The first failure is kept in `failure`, and the removal goes on.
void removeEntry(int parentFd, const std::string& name, const std::string& shown, base::Status& failure) {
  auto fail = [&](int err) {
    if (failure) failure = base::Fail("remove " + displayName(shown) + ": " + std::strerror(err));
  };
  struct stat st{};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW: a directory swapped for a link since the look is refused, not entered.
    Fd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      auto names = namesIn(fd.get(), displayName(shown));
      if (!names) {
        if (failure) failure = std::unexpected(names.error());
      } else {
        for (const std::string& child : *names) removeEntry(fd.get(), child, shown + "/" + child, failure);
      }
      // The directory itself is removed even when some of its children failed. Its own failure,
      // such as a non-empty directory, is recorded only if it is the first.
      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno);
      return;
    }
    // ELOOP or ENOTDIR means the entry is no longer a real directory since it was looked at. It
    // then falls through and is unlinked like a file.
    if (errno != ELOOP && errno != ENOTDIR) {
      fail(errno);
      return;
    }
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
}

}  // namespace

// Names come in readdir order, unsorted. The flag is true when the name is kept as its exact
// bytes.
base::Result<std::vector<DirName>> ListDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail("open " + dir + ": " + std::strerror(errno));
  auto names = namesIn(fd.get(), dir);
  if (!names) return std::unexpected(names.error());
  std::vector<DirName> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    if (IsValidUTF8(name)) {
      out.push_back({std::move(name), true});
    } else {
      out.push_back({displayName(name), false});
    }
  }
  return out;
}

// realpath resolves links and relative parts. `missing` is set only when that fails with ENOENT; a
// path that resolves to a non-directory fails with ENOTDIR instead.
base::Result<std::string> ResolveDirectory(const std::string& dir, bool* missing) {
  if (missing != nullptr) *missing = false;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr), &std::free);
  if (!resolved) {
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    return base::Fail("resolve " + dir + ": " + std::strerror(err));
  }
  struct stat st{};
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail("resolve " + dir + ": " + std::strerror(ENOTDIR));
  return std::string(resolved.get());
}

// Exact byte comparison, so names are case-sensitive.
bool SameName(std::string_view a, std::string_view b) { return a == b; }

// "/tmp/x/" gives parent "/tmp" and name "x", "x" gives parent ".", and "/x" gives parent "/". The
// root, an empty path, "." and ".." are refused.
base::Status RemoveTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return base::Fail("remove " + path + ": it names no entry");
  const size_t slash = p.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return base::Fail("remove " + path + ": it names no entry");
  Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parentFd.get() < 0) {
    // The parent is missing, so there is nothing to remove; this counts as success.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return base::Fail("remove " + displayName(path) + ": " + std::strerror(errno));
  }
  base::Status failure;
  removeEntry(parentFd.get(), name, p, failure);
  return failure;
}

}  // namespace platform
