/*
 * Lists, resolves and removes directory trees on Windows without following links. The walks work
 * on final paths from GetFinalPathNameByHandleW. RemoveTree resolves the parent, then
 * TreeRemoval::remove opens each entry as itself and compares its final path with the path built
 * from its parent. It descends into real directories before deleting them, so a link is either
 * removed as a link or refused. Errors for entries that are already gone are ignored; other errors
 * are passed to fail and read back through result().
 */
#include "qz_scanner/platform/file_tree.h"

#include <utility>

#include "qz_scanner/platform/utf16.h"
#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

namespace {

// The errors that mean the entry or a part of its path does not exist, or does not name a
// directory.
bool isNotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
         err == ERROR_DIRECTORY;
}

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, and other calls report it as null, so
  // both count as no handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The final path of an open handle, in the "\\?\" form the system gives.
bool finalPath(HANDLE h, std::wstring& out) {
  // Too small a buffer makes the call return the size it needs, terminator included: a
  // 700-character path first returns 701, the buffer becomes 702, and the second call returns 700.
  std::wstring buffer(512, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD len = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (len == 0) return false;
    // A result below the buffer size is a length, not a request for more room.
    if (len < buffer.size()) {
      buffer.resize(len);
      out = std::move(buffer);
      return true;
    }
    buffer.assign(len + 1, L'\0');
  }
  return false;
}

// Opens the entry itself: a reparse point is opened as itself, not its target.
HANDLE openEntry(const std::wstring& path, bool followLinks) {
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all. Only attributes are read, and
  // every share mode is granted so that open files do not block the walk.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// Compares names case-insensitively and ordinally, as file names compare. Lengths beyond int range
// are refused because CompareStringOrdinal takes an int.
bool sameWide(std::wstring_view a, std::wstring_view b) {
  if (a.size() > 0x7fffffff || b.size() > 0x7fffffff) return false;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// One directory entry as the listing reported it; the attributes may be refreshed later from an
// open handle.
struct Entry {
  std::wstring Name;
  DWORD Attributes = 0;
};

// The entries of the directory whose final path is `dir`.
bool listEntries(const std::wstring& dir, std::vector<Entry>& out, DWORD& err) {
  WIN32_FIND_DATAW data{};
  // FindExInfoBasic skips the short 8.3 names.
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    // A first call that finds nothing is an empty directory, not a failure.
    return err == ERROR_FILE_NOT_FOUND;  // no entry at all
  }
  bool ok = true;
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    out.push_back({std::wstring(name), data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  err = GetLastError();
  // Any end other than running out of entries is a failure, but the entries already read stay in
  // out.
  if (err != ERROR_NO_MORE_FILES) ok = false;
  FindClose(find);
  return ok;
}

// Removes a tree entry by entry, keeping the failures it meets; it works only on final paths, so
// each path built from a parent is the entry's own.
class TreeRemoval {
 public:
  // Removes the entry `name` of the directory whose final path is `parent`.
  void remove(const std::wstring& parent, const std::wstring& name, DWORD attributes) {
    // The parent is a final path, so a plain entry's final path equals this path; a link, or a
    // link that Wine shows as a plain file, leads somewhere else.
    const std::wstring path = parent + L"\\" + name;
    // The handle must name the entry itself. Wine shows a Unix link to a file as a plain
    // file, and a removal through it would act on the target: such an entry stays.
    {
      Handle h(openEntry(path, false));
      if (!h.valid()) {
        const DWORD err = GetLastError();
        if (!isNotFound(err)) fail(path, win::ErrorText(err));
        return;
      }
      std::wstring where;
      if (!finalPath(h.get(), where)) {
        fail(path, win::ErrorText(GetLastError()));
        return;
      }
      // The comparison ignores case, so a name that differs only in case still counts as the same
      // entry.
      if (!sameWide(where, path)) {
        fail(path, "it leads to " + win::Narrow(stripped(where)) + ", a link left in place");
        return;
      }
      BY_HANDLE_FILE_INFORMATION info{};
      // The attributes seen through the handle replace the listing's; if the query fails, the
      // listing's attributes stay. The handle closes at the end of this block, before the entry is
      // deleted.
      if (GetFileInformationByHandle(h.get(), &info)) attributes = info.dwFileAttributes;
    }
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // DeleteFileW and RemoveDirectoryW refuse a read-only entry, so that bit is cleared first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
      SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // Only a directory that is not a reparse point is descended; a junction is removed by
    // RemoveDirectoryW alone, and its target's content is left untouched.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && directory) {
      std::vector<Entry> entries;
      DWORD err = 0;
      // A listing failure is recorded, but the entries read so far are still removed.
      if (!listEntries(path, entries, err)) fail(path, win::ErrorText(err));
      for (const Entry& entry : entries) remove(path, entry.Name, entry.Attributes);
    }
    // A reparse point goes as itself: RemoveDirectoryW and DeleteFileW take the link, not
    // its target.
    const BOOL removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed) {
      const DWORD err = GetLastError();
      // An entry that is already gone counts as removed.
      if (!isNotFound(err)) fail(path, win::ErrorText(err));
    }
  }

  // Turns a system path back into its plain form: "\\?\UNC\server\share\x" becomes
  // "\\server\share\x", and "\\?\C:\x" becomes "C:\x".
  static std::wstring stripped(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
  }

  base::Status result() const { return failure_; }

 private:
  void fail(const std::wstring& path, const std::string& reason) {
    if (failure_) failure_ = base::Fail("remove " + win::Narrow(stripped(path)) + ": " + reason);
  }

  base::Status failure_;
};

}  // namespace

// Each name is converted from its UTF-16 units together with a flag telling whether those units
// were valid UTF-16. A name on disk may hold an unpaired surrogate.
base::Result<std::vector<DirName>> ListDirectory(const std::string& dir) {
  std::wstring pattern = win::NativePath(dir);
  // The separator is added only when it is missing, so "C:\" becomes "C:\*".
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return base::Fail("open " + dir + ": " + win::ErrorText(GetLastError()));
  std::vector<DirName> names;
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    const std::u16string units(name.begin(), name.end());
    names.push_back({UTF16ToUTF8(units), IsValidUTF16(units)});
  } while (FindNextFileW(find, &data));
  const DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return base::Fail("readdir " + dir + ": " + win::ErrorText(err));
  return names;
}

// Follows links to the directory and returns its final path in plain form. *missing is set only
// when the path does not exist.
base::Result<std::string> ResolveDirectory(const std::string& dir, bool* missing) {
  if (missing != nullptr) *missing = false;
  Handle h(openEntry(win::NativePath(dir), true));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (missing != nullptr) *missing = isNotFound(err);
    return base::Fail("resolve " + dir + ": " + win::ErrorText(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return base::Fail("resolve " + dir + ": " + win::ErrorText(GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return base::Fail("resolve " + dir + ": " + win::ErrorText(ERROR_DIRECTORY));
  std::wstring where;
  if (!finalPath(h.get(), where)) return base::Fail("resolve " + dir + ": " + win::ErrorText(GetLastError()));
  return win::Narrow(TreeRemoval::stripped(where));
}

// Compares two names the way sameWide does, after converting them to UTF-16.
bool SameName(std::string_view a, std::string_view b) { return sameWide(win::Wide(a), win::Wide(b)); }

// For "C:\tmp\x\" the name is "x" and the parent "C:\tmp\"; a bare "x" has parent ".". Names such
// as ".", ".." and a drive such as "C:" are refused. The parent is opened following links, so only
// the last component is treated as a link.
base::Status RemoveTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t sep = p.find_last_of("/\\");
  const std::string name = sep == std::string::npos ? p : p.substr(sep + 1);
  if (name.empty() || name == "." || name == ".." || name.back() == ':')
    return base::Fail("remove " + path + ": it names no entry");
  const std::string parent = sep == std::string::npos ? "." : p.substr(0, sep + 1);
  Handle h(openEntry(win::NativePath(parent), true));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // A missing parent means there is nothing to remove, which counts as success.
    if (isNotFound(err)) return {};
    return base::Fail("remove " + path + ": " + win::ErrorText(err));
  }
  std::wstring parentFinal;
  if (!finalPath(h.get(), parentFinal)) return base::Fail("remove " + path + ": " + win::ErrorText(GetLastError()));
  while (!parentFinal.empty() && parentFinal.back() == L'\\') parentFinal.pop_back();
  const std::wstring wideName = win::Wide(name);
  const DWORD attributes = GetFileAttributesW((parentFinal + L"\\" + wideName).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (isNotFound(err)) return {};
    return base::Fail("remove " + path + ": " + win::ErrorText(err));
  }
  TreeRemoval removal;
  removal.remove(parentFinal, wideName, attributes);
  return removal.result();
}

}  // namespace platform
