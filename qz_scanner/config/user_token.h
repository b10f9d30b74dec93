// UserToken: the process-wide user token that ties the run to the page's user (possibly
// empty). Written by the main task (the duplicate-instance check, start-up) and read by
// the report poster, the loopback server and the external scanner's tasks; it is
// replaced and read as one whole value. Its text never goes into a log line.
#pragma once

#include <string>

namespace config {

std::string GetUserToken();
void SetUserToken(std::string token);

}  // namespace config
