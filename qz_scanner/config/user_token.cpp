#include "qz_scanner/config/user_token.h"

namespace config {

namespace {

constexpr std::string_view kOpenMarker = "_T";
constexpr std::string_view kCloseMarker = "T_";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The file's own name, for paths written with either separator: a drive prefix ("C:")
// is dropped first, then trailing separators, then everything up to the last separator.
std::string_view lastPathElement(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  return path;
}

}  // namespace

std::string extractTokenFromString(std::string_view name) {
  // The digits cannot contain the closing marker's "T", so the first non-digit after the
  // opening marker decides each candidate: the leftmost candidate that closes wins.
  for (size_t start = name.find(kOpenMarker); start != std::string_view::npos;
       start = name.find(kOpenMarker, start + 1)) {
    size_t end = start + kOpenMarker.size();
    while (end < name.size() && isDigit(name[end])) ++end;
    if (end == start + kOpenMarker.size()) continue;
    if (name.substr(end, kCloseMarker.size()) == kCloseMarker) {
      return std::string(name.substr(start, end + kCloseMarker.size() - start));
    }
  }
  return {};
}

base::Result<std::string> getUserTokenFromFileName(std::string_view argv0) {
  if (argv0.empty()) return base::Fail("Scanner filepath is empty");
  std::string_view name = lastPathElement(argv0);
  std::string match = extractTokenFromString(name);
  if (match.empty()) return base::Fail("failed to extract the token from (" + std::string(name) + ")");
  return match.substr(kOpenMarker.size(), match.size() - kOpenMarker.size() - kCloseMarker.size());
}

}  // namespace config
