// The command line of qz_devbackend.
//
//   qz_devbackend [--port N] [--port-file FILE] [--cert FILE] [--key FILE] [--secret-file FILE]
//                 [--config FILE] [--verdicts FILE] [--files DIR] [--page DIR] [--scanner FILE]
//                 [--db FILE] [--verbose]
//   qz_devbackend --db FILE --dump [--json]
//   qz_devbackend --help
//
// Options take their value as the next argument or after "=" (--port=0).
#pragma once

#include <optional>
#include <string>

#include "qz_scanner/base/error.h"

namespace devbackend {

struct Options {
  int port = 8443;
  std::optional<std::string> portFile;
  std::string certFile;
  std::string keyFile;
  std::string secretFile;
  std::optional<std::string> configFile;
  std::optional<std::string> verdictsFile;
  std::optional<std::string> filesDir;
  std::optional<std::string> pageDir;      // the checkpoint page, served at /
  std::optional<std::string> scannerFile;  // the scanner binary the page offers for download
  std::optional<std::string> dbFile;
  bool verbose = false;
  bool dump = false;
  bool dumpJSON = false;
  bool help = false;
};

// The options, with the build tree's development files as defaults; an error for an unknown
// option, a missing value or a value out of range.
base::Result<Options> ParseCommandLine(int argc, char** argv);

// The usage text printed by --help.
std::string UsageText();

}  // namespace devbackend
