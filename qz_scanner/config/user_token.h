// The user token that ties the run to the page's user: where it comes from and where it
// is kept. Its text never goes into a log line or an error text.
//
// The web page names the download so that its file name holds the user's token between
// the markers "_T" and "T_" ("Scanner_T0042T_.exe"). When the page does not post the token
// to the loopback server, the controller takes it from argument zero with
// getUserTokenFromFileName.
//
// The run's token itself (possibly empty) is kept in the run context (run/run.h).
#pragma once

#include <string>
#include <string_view>

#include "qz_scanner/base/error.h"

namespace config {

// The leftmost run "_T" + one or more decimal digits + "T_" in `name`, markers included;
// empty when there is none.
std::string extractTokenFromString(std::string_view name);

// The digits of the marked run in the last path element of `argv0` (the text after the
// last "\" or "/", without a drive prefix), taken as text so leading zeros stay.
// Fails with "Scanner filepath is empty" or "failed to extract the token from (<name>)".
base::Result<std::string> getUserTokenFromFileName(std::string_view argv0);

}  // namespace config
