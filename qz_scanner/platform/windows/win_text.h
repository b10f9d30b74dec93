// Helpers of the Windows layer only: the one conversion between the program's UTF-8 and
// the UTF-16 every Windows call takes, the text of a Windows error number, and the
// extended-length form of long paths.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win {

// UTF-8 to UTF-16 and back as wchar_t texts: platform::UTF8ToUTF16 and UTF16ToUTF8.
std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's message for a Windows error number, without its line end.
std::string ErrorText(DWORD code);

// `path` as a Windows call takes it: '/' turned into '\', and a path longer than the
// classic limit (MAX_PATH) given the "\\?\" prefix, so that it still works.
std::wstring NativePath(std::string_view path);

// A Windows FILETIME (100 ns units since 1601-01-01) as whole Unix seconds, rounded down.
int64_t FileTimeToUnixSeconds(const FILETIME& time);

}  // namespace platform::win
