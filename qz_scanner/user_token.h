// The user token carried in the program's own file name.
//
// The web page names the download so that its file name holds the user's token between
// the markers "_T" and "T_" ("Scanner_T0042T_.exe"). When the page does not post the token
// to the loopback server, the controller takes it from argument zero with these
// functions. Neither writes the token to a log line or an error text.
#pragma once

#include <string>
#include <string_view>

#include "qz_scanner/utils/error.h"

namespace qz_scanner {

// The leftmost run "_T" + one or more decimal digits + "T_" in `name`, markers included;
// empty when there is none.
std::string extractTokenFromString(std::string_view name);

// The digits of the marked run in the last path element of `argv0` (the text after the
// last "\" or "/", without a drive prefix), taken as text so leading zeros stay.
// Fails with "Scanner filepath is empty" or "failed to extract the token from (<name>)".
utils::Result<std::string> getUserTokenFromFileName(std::string_view argv0);

}  // namespace qz_scanner
