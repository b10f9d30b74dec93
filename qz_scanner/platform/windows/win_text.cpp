#include "qz_scanner/platform/windows/win_text.h"

#include "qz_scanner/platform/utf16.h"

namespace platform::win {

std::wstring Wide(std::string_view text) {
  const std::u16string units = UTF8ToUTF16(text);
  return std::wstring(units.begin(), units.end());
}

std::string Narrow(std::wstring_view text) { return UTF16ToUTF8(std::u16string(text.begin(), text.end())); }

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (len > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, len));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

std::wstring NativePath(std::string_view path) {
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  // Below the limit, and paths already in the extended form, go as they are. The
  // extended form takes an absolute path only (it bypasses the normalisation of "." and
  // ".." elements, which the program's own paths never hold).
  if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
  if (wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\') return L"\\\\?\\" + wide;
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  return wide;
}

int64_t FileTimeToUnixSeconds(const FILETIME& time) {
  constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  int64_t since = ticks - kUnixEpochIn100ns;
  int64_t seconds = since / 10'000'000;
  if (since % 10'000'000 < 0) --seconds;
  return seconds;
}

}  // namespace platform::win
