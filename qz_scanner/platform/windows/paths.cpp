/*
 * Finds the current user's profile directory, the system temp directory and the running program's
 * path through the Windows API. Each returns UTF-8 text. The size-probing calls grow their buffers
 * until the result fits. The temp and program lookups fall back to a fixed path or argv0 instead
 * of failing.
 */
#include "qz_scanner/platform/paths.h"

#include <windows.h>
#include <userenv.h>

#include <vector>

#include "qz_scanner/platform/windows/win_text.h"

namespace platform {

base::Result<std::string> UserHomeDir() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return base::Fail("user: lookup of the current user failed: " + win::ErrorText(GetLastError()));
  DWORD units = 0;
  (void)GetUserProfileDirectoryW(token, nullptr, &units);
  // The first call only reports the needed size in units; MAX_PATH is used if it reported none.
  std::vector<wchar_t> buffer(units > 0 ? units : MAX_PATH);
  units = static_cast<DWORD>(buffer.size());
  BOOL ok = GetUserProfileDirectoryW(token, buffer.data(), &units);
  // The error is read before CloseHandle, which could replace it.
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return base::Fail("user: lookup of the current user failed: " + win::ErrorText(err));
  std::string dir = win::Narrow(buffer.data());
  if (dir.empty()) return base::Fail("user: the current user has no home directory");
  return dir;
}

std::string SystemTempDir() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD len = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (len == 0) return "C:\\Windows\\Temp";
    // When the buffer is too small, GetTempPathW returns the size it needs, terminator included,
    // and the loop grows the buffer to that size.
    if (len < buffer.size()) {
      std::wstring dir(buffer.data(), len);
      // "C:\Temp\" loses its separator, "C:\" keeps it.
      while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
      return win::Narrow(dir);
    }
    buffer.resize(len + 1);
  }
}

std::string ProgramPath(const char* argv0) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD len = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (len == 0) break;
    // A truncated name fills the whole buffer, so a length equal to the size means the buffer must
    // grow.
    if (len < buffer.size()) {
      std::wstring path(buffer.data(), len);
      if (path.starts_with(L"\\\\?\\UNC\\")) {
        path = L"\\\\" + path.substr(8);
      } else if (path.starts_with(L"\\\\?\\")) {
        path = path.substr(4);
      }
      return win::Narrow(path);
    }
    // Doubling stops at 32768 units, beyond the longest path Windows allows, and argv0 is used
    // instead.
    if (buffer.size() >= 32768) break;
    buffer.resize(buffer.size() * 2);
  }
  return argv0 != nullptr ? argv0 : "";
}

}  // namespace platform
