// The command line of a child process, built so that the child's CommandLineToArgvW (and
// the C runtime's start-up code, which parses the same way) gives back exactly the
// arguments it was built from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// One argument, quoted when it is empty or holds a blank, a tab, a line feed, a vertical
// tab or a double quote. Inside the quotes a run of backslashes is doubled when a double
// quote (the closing one included) follows it, and the double quote is escaped with one
// more backslash; backslashes elsewhere stay as they are.
std::wstring QuoteArgument(std::wstring_view arg);

// The program in double quotes (argument zero is read up to the next quote, with no
// escapes; a Windows path cannot hold one), then each argument quoted, one blank apart.
std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace platform::win
