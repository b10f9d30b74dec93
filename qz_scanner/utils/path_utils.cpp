#include "qz_scanner/utils/path_utils.h"

#include <vector>

#include "qz_scanner/platform/utf16.h"

namespace utils {

namespace {

#if defined(_WIN32)
// Windows: "\" is the separator and "/" is read as one too; a path may start with a
// volume, a drive ("C:") or a share ("\\server\share"), which cleaning keeps as it is.
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }

size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  // \\server\share: two separators, a server name, a separator, a share name.
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) && path[2] != '.') {
    size_t server = 2;
    while (server < path.size() && !isSeparator(path[server])) ++server;
    if (server + 1 < path.size()) {
      size_t share = server + 1;
      while (share < path.size() && !isSeparator(path[share])) ++share;
      if (share > server + 1) return share;
    }
  }
  return 0;
}
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
size_t volumeLength(std::string_view) { return 0; }
#endif

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t volLen = volumeLength(path);
  std::string volume(path.substr(0, volLen));
  for (char& c : volume)
    if (isSeparator(c)) c = kSeparator;
  path.remove_prefix(volLen);
  bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // dropped
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = volume;
  if (rooted) out += kSeparator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSeparator;
    out += parts[k];
  }
  return out.size() == volume.size() && !rooted ? volume + "." : out;
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  if (base.empty() && elem.empty()) return "";
  if (base.empty()) return CleanPath(elem);
  if (elem.empty()) return CleanPath(base);
  std::string joined(base);
  joined += kSeparator;
  joined += elem;
  return CleanPath(joined);
}

std::string AppendPathElement(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !isSeparator(joined.back())) joined += kSeparator;
  joined += name;
  return joined;
}

std::string BaseName(std::string_view path) {
  path.remove_prefix(volumeLength(path));
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  size_t sep = std::string_view::npos;
  for (size_t k = path.size(); k > 0; --k) {
    if (isSeparator(path[k - 1])) {
      sep = k - 1;
      break;
    }
  }
  return std::string(sep == std::string_view::npos || path.size() == 1 ? path : path.substr(sep + 1));
}

std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::filesystem::path ToFsPath(std::string_view text) {
#if defined(_WIN32)
  // The program's own conversion: the library's throws on a text it cannot convert.
  const std::u16string units = platform::UTF8ToUTF16(text);
  std::filesystem::path p(std::wstring(units.begin(), units.end()));
  // Past the classic limit of 260 units the Windows file calls need the extended form
  // "\\?\", which takes an absolute path with "\" separators and no "." or ".." elements.
  std::wstring wide = p.native();
  constexpr size_t kShortPathUnits = 248;  // the limit for a directory, which leaves room for a file name
  if (wide.size() >= kShortPathUnits && !wide.starts_with(L"\\\\?\\") && p.is_absolute()) {
    std::wstring clean = p.lexically_normal().native();
    for (wchar_t& c : clean)
      if (c == L'/') c = L'\\';
    if (clean.size() >= 3 && clean[1] == L':') return std::filesystem::path(L"\\\\?\\" + clean);
    if (clean.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + clean.substr(2));
  }
  return p;
#else
  return std::filesystem::path(std::string(text));
#endif
}

std::string FsPathText(const std::filesystem::path& p) {
#if defined(_WIN32)
  // An unpaired surrogate (legal in a Windows name) becomes U+FFFD instead of an exception.
  const std::wstring& wide = p.native();
  std::string text = platform::UTF16ToUTF8(std::u16string(wide.begin(), wide.end()));
  // The extended form is only how long paths reach the system; the program's texts never
  // carry it.
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text = text.substr(4);
  }
  return text;
#else
  return p.native();
#endif
}

}  // namespace utils
