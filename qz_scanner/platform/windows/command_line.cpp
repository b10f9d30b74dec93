/*
 * Builds a child's command line: BuildCommandLine puts the program in quotes as it is and passes
 * each argument through QuoteArgument, which counts pending backslashes so that their number is
 * known when a quote or the end of the argument comes.
 */
#include "qz_scanner/platform/windows/command_line.h"

namespace platform::win {

std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument must still be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // For a\"b the one pending backslash and the quote become three backslashes and the quote,
      // giving "a\\\"b", which parses back to a\"b.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const std::wstring& arg : args) {
    line += L' ';
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace platform::win
